// The module probe client: every request that the service sends to a module it knows, at the
// address the module registered as its back URL. A health check tells whether the module answers
// at all; the statistics queries read its resource figures. All go through the shared outbound
// client, so each is logged and carries the caller's trace.
//
//   auto probe = remote_service::NewClient(http_client);
//   if (auto ok = co_await probe->Check(ctx, "http://10.0.0.7:8080"); !ok) ...
//   auto stats = co_await probe->GetStats(scope, "http://10.0.0.7:8080");  // StatDesc
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "src/app_models/models.h"
#include "tools/context/context.h"
#include "tools/errors/errors.h"
#include "tools/remote/remote.h"

namespace discovery::remote_service {

class Interface {
 public:
  virtual ~Interface() = default;
  // GET <back URL>/api/health-check ("http" when the URL names no scheme) within the caller's
  // scope; success is status 200 exactly, whatever the body.
  virtual boost::asio::awaitable<tools::Status> Check(tools::Context ctx,
                                                      std::string back_url) const = 0;
  // GET <back URL>/api/v1/metrics, decoded as StatDesc / StatGateway. `ctx` bounds the query; it
  // should carry no span, so that each query starts a trace of its own.
  virtual boost::asio::awaitable<tools::Result<app_models::StatDesc>> GetStats(
      tools::Context ctx, std::string back_url) const = 0;
  virtual boost::asio::awaitable<tools::Result<app_models::StatGateway>> GetStatsGateway(
      tools::Context ctx, std::string back_url) const = 0;
};

// The probe client over the shared outbound client. Aborts (tools::Panic "is nil!") without one.
std::unique_ptr<Interface> NewClient(std::shared_ptr<const tools::remote::HTTPClientService> http);

}  // namespace discovery::remote_service

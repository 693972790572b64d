/*
 * Keeps one current client connection and replaces it when it breaks. The constructor starts a
 * watcher thread that waits for the client's close notice, then either ends on a close without
 * error or dials through the factory until it succeeds or the backoff wait fails. The outcome goes
 * to the subscribers waiting for it. One atomic flag, claimed by compare-and-exchange, keeps Close
 * and a reconnect from running at the same time, while two separate mutexes guard the client
 * pointer and the subscriber state.
 */
#include "tools/rabbitmq/connection.h"

#include <exception>

namespace tools::rabbitmq {

ConnectionOption WithLogger(LoggerConfig cfg) {
  return [cfg = std::move(cfg)](ConnectionSettings& settings) { settings.logger_cfg = cfg; };
}

ConnectionOption WithContext(Context ctx) {
  return [ctx = std::move(ctx)](ConnectionSettings& settings) { settings.context = ctx; };
}

ConnectionOption WithBackoff(BackoffFactory factory) {
  return
      [factory = std::move(factory)](ConnectionSettings& settings) { settings.backoff = factory; };
}

Connection::Connection(std::shared_ptr<ClientConnection> client, ConnectionFactory factory,
                       ConnectionSettings settings)
    : factory_(std::move(factory)),
      logger_(settings.logger_cfg.logger ? settings.logger_cfg.logger : NopLogger()),
      backoff_(std::move(settings.backoff)),
      watch_(context::WithCancel(settings.context)),
      life_(context::WithCancel(context::Background())),
      client_(std::move(client)) {
  if (!client_) throw Panic("tools rabbitmq NewConnection client is nil!");
  if (!factory_) throw Panic("tools rabbitmq NewConnection connectionFactory is nil!");
  if (!backoff_) {
    backoff_ = [](std::shared_ptr<const Logger> logger) -> std::unique_ptr<backoff::Backoff> {
      return backoff::NewBackoff(kReconnectMaxWait, {backoff::BackoffWithLogger(logger)});
    };
  }
  // Started last: the thread uses the members above, and a throw from the null checks with a
  // running thread would terminate the process.
  watcher_ = std::thread([this] { Watch(); });
}

Connection::~Connection() {
  // Set before the cancels, so that a watcher woken from its backoff wait sees it and leaves
  // without broadcasting a failure.
  destroying_ = true;
  life_.cancel();
  watch_.cancel();
  if (watcher_.joinable()) watcher_.join();
}

// Hands out a shared pointer copy, so the caller's blocking call runs outside the lock and its
// client stays alive even if a reconnect swaps it meanwhile.
std::shared_ptr<ClientConnection> Connection::Client() const {
  std::lock_guard lock(client_mu_);
  return client_;
}

std::shared_ptr<NoticeQueue> Connection::NotifyClose(std::shared_ptr<NoticeQueue> queue) {
  // Broadcast sets the end state and takes the lists under this same mutex, so a subscriber cannot
  // slip in between the two and miss the notice.
  std::lock_guard lock(mu_);
  if (end_ == End::kClosed) {
    queue->Close();
  } else if (end_ == End::kNone) {
    notify_close_.push_back(queue);
  }
  return queue;
}

std::shared_ptr<NoticeQueue> Connection::NotifyReconnect(std::shared_ptr<NoticeQueue> queue) {
  std::lock_guard lock(mu_);
  if (end_ == End::kFailed) {
    queue->Offer(end_error_);
    queue->Close();
  } else if (end_ == End::kNone) {
    notify_reconnect_.push_back(queue);
  }
  return queue;
}

void Connection::Close(const Context& ctx) {
  bool idle = false;
  // The flag is not reset here, so IsAlive stays false and a second Close returns at once.
  if (!reconnecting_.compare_exchange_strong(idle, true)) return;
  try {
    if (auto closed = Client()->Close(); !closed) {
      logger_->ErrorfWithCtx(ctx, "{}: {}", kCloseFailed, closed.error());
    }
  } catch (const std::exception& e) {
    logger_->ErrorfWithCtx(ctx, "{}: {}", kCloseRecover, e.what());
  }
}

Result<std::shared_ptr<ClientChannel>> Connection::Channel() { return Client()->Channel(); }
bool Connection::IsClosed() const { return Client()->IsClosed(); }
std::string Connection::LocalAddr() const { return Client()->LocalAddr(); }

void Connection::Watch() {
  const Context ctx = context::Background();
  for (;;) {
    logger_->InfofWithCtx(ctx, "{}", kWatchStart);
    // Each round needs a new queue on the current client, since a client tells of its close only
    // once.
    auto closed = NoticeQueue::New(1);
    Client()->NotifyClose(closed);
    std::optional<Notice> notice = closed->Receive(life_.context);
    if (!notice) return;  // destroyed
    if (!notice->error) {
      reconnecting_ = true;  // closed for good
      Broadcast(/*close=*/true, std::nullopt);
      return;
    }
    logger_->WarningfWithCtx(ctx, "{}: {}", kWatchNotifyCloseFailed, *notice->error);
    if (auto reconnected = AttemptReconnect(); !reconnected) {
      if (destroying_) return;
      logger_->ErrorfWithCtx(ctx, "{}: {}", kReconnectFailed, reconnected.error());
      Broadcast(/*close=*/false, reconnected.error());
      return;
    }
    logger_->InfofWithCtx(ctx, "{}", kReconnected);
    Broadcast(/*close=*/false, std::nullopt);
  }
}

Status Connection::AttemptReconnect() {
  std::unique_ptr<backoff::Backoff> pacing = backoff_(logger_);
  bool idle = false;
  // Close (or another reconnect) got there first: nothing to dial.
  if (!reconnecting_.compare_exchange_strong(idle, true)) return {};
  for (;;) {
    // The wait comes before every dial, the first included. When it fails, the flag stays set and
    // the connection remains not alive.
    if (auto waited = pacing->BackoffRetry(watch_.context); !waited) {
      return Fail(errors::Wrap(waited.error(), std::string(kReconnectBackoffFailed)));
    }
    Result<std::shared_ptr<ClientConnection>> client = factory_();
    if (client) {
      {
        std::lock_guard lock(client_mu_);
        client_ = std::move(*client);
      }
      // Cleared only after the new client is stored; otherwise Close could claim the flag and
      // close the old client, leaving the new one open.
      reconnecting_ = false;
      return {};
    }
    logger_->InfofWithCtx(context::Background(), "{}: {}", kFactoryFailed, client.error());
  }
}

void Connection::Broadcast(bool close, std::optional<Error> error) {
  std::lock_guard lock(mu_);
  if (close) {
    end_ = End::kClosed;
  } else if (error) {
    end_ = End::kFailed;
    end_error_ = error;
  }
  std::vector<std::shared_ptr<NoticeQueue>> subscribers =
      std::move(close ? notify_close_ : notify_reconnect_);
  // The list that was not chosen is dropped without a notice, which is why subscribers must sign
  // up again for both.
  notify_close_.clear();
  notify_reconnect_.clear();
  logger_->InfofWithCtx(context::Background(), "{}", close ? kBroadcastClose : kBroadcastReconnect);
  for (const auto& subscriber : subscribers) {
    subscriber->Offer(error);
    subscriber->Close();
  }
}

std::shared_ptr<Connection> NewConnection(std::shared_ptr<ClientConnection> client,
                                          ConnectionFactory factory,
                                          const std::vector<ConnectionOption>& options) {
  ConnectionSettings settings;
  for (const ConnectionOption& option : options) option(settings);
  return std::make_shared<Connection>(std::move(client), std::move(factory), std::move(settings));
}

}  // namespace tools::rabbitmq

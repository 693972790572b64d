/*
 * Keeps one publishing channel ready on a connection that may reconnect, and sends confirmed
 * batches over it. NewPublisher prepares the first channel, then starts the thread running Watch,
 * which prepares later ones. Callers and watcher share ch_ and generation_ under ch_mu_:
 * PrepareChannel swaps in a finished channel and raises the generation, and PublishConfirmed uses
 * whichever channel is current. When Watch ends, it sets conn_closed_ and no further channel is
 * prepared.
 */
#include "tools/rabbitmq/publisher.h"

namespace tools::rabbitmq {
namespace {

Error Wrap(const Error& cause, std::string_view message) {
  return errors::Wrap(cause, std::string(message));
}

}  // namespace

PublisherOption PublisherWithLogger(LoggerConfig cfg) {
  return [cfg = std::move(cfg)](PublisherSettings& settings) { settings.logger_cfg = cfg; };
}

PublisherOption PublisherWithConfirms() {
  return [](PublisherSettings& settings) { settings.confirms = true; };
}

PublisherOption PublisherWithBackoff(BackoffFactory factory) {
  return
      [factory = std::move(factory)](PublisherSettings& settings) { settings.backoff = factory; };
}

Publisher::Publisher(std::shared_ptr<Connection> conn, PublisherSettings settings,
                     ExchangeParams exchange)
    : conn_(std::move(conn)),
      settings_(std::move(settings)),
      exchange_(std::move(exchange)),
      logger_(settings_.logger_cfg.logger ? settings_.logger_cfg.logger : NopLogger()),
      stop_(context::WithCancel(context::Background())) {
  if (!conn_) throw Panic("tools rabbitmq NewPublisher Connection is nil!");
}

Publisher::~Publisher() {
  stop_.cancel();
  if (watcher_.joinable()) watcher_.join();
}

std::shared_ptr<ClientChannel> Publisher::CurrentChannel() const {
  std::lock_guard lock(ch_mu_);
  return ch_;
}

uint64_t Publisher::ChannelGeneration() const {
  std::lock_guard lock(ch_mu_);
  return generation_;
}

void Publisher::WaitForChannel(uint64_t seen, const Context& ctx,
                               std::chrono::nanoseconds timeout) const {
  DoneSubscription on_done;
  if (ctx.CanEnd()) {
    on_done = ctx.OnDone([this] {
      // Taking ch_mu_ before notifying matters: a waiter may have just found its condition false
      // without sleeping yet, and a notification in that gap would be lost.
      std::lock_guard lock(ch_mu_);
      ch_cv_.notify_all();
    });
  }
  std::unique_lock lock(ch_mu_);
  ch_cv_.wait_for(lock, timeout,
                  [&] { return generation_ > seen || conn_closed_.load() || ctx.IsDone(); });
}

// The new channel becomes current only after the declaration and, if set, confirm mode have
// succeeded. On an error ch_ and generation_ stay as they were.
Status Publisher::PrepareChannel() {
  auto channel = conn_->Channel();
  if (!channel) {
    return Fail(Wrap(Wrap(channel.error(), kNewChannelFailed), kPrepareNewChannelFailed));
  }
  std::shared_ptr<ClientChannel> ch = std::move(*channel);
  auto declare = [&]() -> Status {
    if (auto declared = ch->ExchangeDeclare(exchange_); !declared) {
      return Fail(Wrap(declared.error(), kExchangeDeclareFailed));
    }
    if (settings_.confirms) {
      if (auto confirming = ch->Confirm(); !confirming) {
        return Fail(Wrap(confirming.error(), kConfirmFailed));
      }
    }
    return {};
  };
  if (auto declared = declare(); !declared) {
    return Fail(Wrap(declared.error(), kPrepareDeclareFailed));
  }
  // Lives outside the locked block so that the old channel, if this was its last reference, is
  // destroyed after ch_mu_ is released.
  std::shared_ptr<ClientChannel> previous;
  {
    std::lock_guard lock(ch_mu_);
    previous = std::exchange(ch_, std::move(ch));
    ++generation_;
  }
  ch_cv_.notify_all();
  return {};
}

Status Publisher::PublishConfirmed(const Context& ctx, std::span<const KeyedBody> messages) {
  if (!settings_.confirms)
    throw Panic("tools rabbitmq Publisher PublishConfirmed needs confirm mode");
  if (messages.empty()) return {};
  Status attempt = [&]() -> Status {
    std::shared_ptr<ClientChannel> ch = CurrentChannel();
    auto last = ch->PublishMany(exchange_.name, messages);
    if (!last) return Fail(last.error());
    // The batch covers the numbers up to *last: with 3 messages and *last = 7 the wait is for 5 to
    // 7. An empty batch has returned above, as its range would start after its end.
    auto acked = ch->WaitConfirms(*last - messages.size() + 1, *last, ctx);
    if (!acked) return Fail(acked.error());
    if (!*acked) return Fail(errors::New(std::string(kPublishRefused)));
    return {};
  }();
  if (!attempt) return Fail(Wrap(attempt.error(), kPublishConfirmedFailed));
  return {};
}

// The watcher is stopped first: left running, it could take this close for one by the broker and
// prepare another channel.
Status Publisher::Close() {
  stop_.cancel();
  if (watcher_.joinable()) watcher_.join();
  if (auto closed = CurrentChannel()->Close(); !closed) {
    return Fail(Wrap(closed.error(), kPublisherCloseFailed));
  }
  return {};
}

void Publisher::Watch() {
  const Context ctx = context::Background();
  std::shared_ptr<NoticeQueue> closed, reconnected, channel_closed;
  std::unique_ptr<backoff::Backoff> pacing;  // set while a preparation is due
  bool channel_gone = false;  // the current channel closed; a new one comes with a preparation
  auto fresh_backoff = [this] {
    return settings_.backoff
               ? settings_.backoff(logger_)
               : backoff::NewBackoff(settings_.max_timeout, {backoff::BackoffWithLogger(logger_)});
  };
  for (;;) {
    // Buffered subscriptions: a notice that comes while the watcher waits on the backoff is
    // kept for it, not lost.
    if (!closed) {
      closed = conn_->NotifyClose(NoticeQueue::New(1));
      reconnected = conn_->NotifyReconnect(NoticeQueue::New(1));
    }
    if (!channel_closed && !pacing && !channel_gone) {
      channel_closed = NoticeQueue::New(1);
      CurrentChannel()->NotifyClose(channel_closed);
    }
    // The order sets the priority, since WaitAny returns the lowest ready index: a final close
    // goes before a reconnect, and that before a channel close. channel_closed may be null here;
    // it is skipped and the other indexes stay put.
    std::vector<std::shared_ptr<NoticeQueue>> queues{closed, reconnected, channel_closed};

    std::optional<size_t> ready;
    if (pacing) {
      // A zero timeout only polls, so a notice that came during the backoff is handled before the
      // next attempt. No result means that nothing is pending or that the publisher is stopping,
      // hence the check below.
      ready = WaitAny(queues, stop_.context, std::chrono::nanoseconds(0));
      if (!ready) {
        if (stop_.context.IsDone()) break;
        if (auto prepared = PrepareChannel(); prepared) {
          pacing.reset();
          channel_closed.reset();
          channel_gone = false;
          logger_->InfofWithCtx(ctx, "{}", kPublisherWatchReconnected);
          continue;
        } else {
          logger_->ErrorfWithCtx(ctx, "{}: {}", kPublisherWatchPrepareFailed, prepared.error());
        }
        if (!pacing->BackoffRetry(stop_.context)) break;
        continue;
      }
    } else {
      ready = WaitAny(queues, stop_.context);
      if (!ready) break;
    }

    Notice notice = queues[*ready]->Take();
    if (*ready == 0) {
      if (notice.error)
        logger_->ErrorfWithCtx(ctx, "{}: {}", kPublisherWatchCloseFailed, *notice.error);
      break;
    }
    if (*ready == 1) {
      if (notice.error) {
        logger_->ErrorfWithCtx(ctx, "{}: {}", kPublisherWatchReconnectFailed, *notice.error);
        break;
      }
      // Every broadcast empties both subscriber lists.
      closed.reset();
      reconnected.reset();
      channel_closed.reset();
      pacing = fresh_backoff();
      continue;
    }
    channel_closed.reset();
    // If the connection is down, pacing stays null and this flag keeps the loop from subscribing
    // to the dead channel again; it then blocks until a reconnect, the final close or a stop.
    channel_gone = true;
    // A channel that went down with its connection comes back after the reconnect; one that
    // the broker closed on a live connection is prepared again here. (A channel that closed
    // before the watcher listened reports no reason.)
    if (conn_->IsAlive() && !pacing) {
      logger_->WarningfWithCtx(ctx, "{}: {}", kPublisherWatchChannelClosed,
                               notice.error ? notice.error->Text() : "closed");
      pacing = fresh_backoff();
    }
  }
  {
    // WaitForChannel tests conn_closed_ under ch_mu_, so although the flag is atomic, it is set
    // under the same lock to keep a waiter from missing the notification.
    std::lock_guard lock(ch_mu_);
    conn_closed_ = true;
  }
  ch_cv_.notify_all();
}

Result<std::shared_ptr<Publisher>> NewPublisher(std::shared_ptr<Connection> conn,
                                                const std::vector<PublisherOption>& options,
                                                ExchangeParams exchange) {
  PublisherSettings settings;
  for (const PublisherOption& option : options) option(settings);
  auto publisher =
      std::make_shared<Publisher>(std::move(conn), std::move(settings), std::move(exchange));
  if (auto prepared = publisher->PrepareChannel(); !prepared) {
    return Fail(Wrap(prepared.error(), kNewPublisherFailed));
  }
  // Started after PrepareChannel because Watch uses ch_ at once. The thread gets a raw pointer: a
  // shared one would keep the publisher alive from its own thread, so the destructor could not
  // stop it. Close or the destructor joins the thread before the object goes.
  publisher->watcher_ = std::thread([p = publisher.get()] { p->Watch(); });
  return publisher;
}

}  // namespace tools::rabbitmq

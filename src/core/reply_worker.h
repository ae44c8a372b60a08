// A worker that answers once: its body runs on a detached thread of its own
// and its result is the one message on a channel the starter reads. The
// channel is closed whichever way the body ends, so a worker that fails
// leaves its starter a closed channel without a reply, never one that stays
// open for ever.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/channel.h"
#include "core/threads.h"

namespace vantrel {

// Runs `body` on the calling thread and sends its result on `reply`, which
// is closed afterwards, also when `body` fails.
template <class T>
void answer_once(const std::shared_ptr<Channel<T>>& reply, const std::function<T()>& body) {
  const ClosesChannel<T> closes(reply);
  reply->try_send(body());
}

// Starts `body` on a detached thread named `name`; returns the channel its
// one reply comes on, or nullptr when no thread could be started.
template <class T>
std::shared_ptr<Channel<T>> start_reply_worker(std::string name, std::function<T()> body) {
  auto channel = std::make_shared<Channel<T>>(1);
  auto started = spawn_thread(std::move(name), kStack2MiB, true,
                              [channel, body = std::move(body)] { answer_once<T>(channel, body); });
  if (!started) return nullptr;
  return channel;
}

}  // namespace vantrel

#include "support/stand_in_service.h"

#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>

namespace vantrel::testing {
namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

std::string RecordedRequest::header(const std::string& name) const {
  auto it = headers.find(lower(name));
  return it == headers.end() ? std::string() : it->second;
}

bool RecordedRequest::has_header(const std::string& name) const { return headers.count(lower(name)) > 0; }

StandInService::StandInService(int port) : server_(std::make_unique<httplib::Server>()) {
  server_->set_keep_alive_max_count(1);
  server_->set_keep_alive_timeout(1);
  const auto dispatch = [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    rec.target = req.target;
    for (const auto& [k, v] : req.headers) rec.headers.emplace(lower(k), v);
    for (const auto& [k, v] : req.params) rec.query.emplace(k, v);
    rec.body = req.body;
    const Reply reply = answer(rec);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(rec);
    }
    arrived_.notify_all();
    if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    if (reply.endless) {
      res.set_chunked_content_provider(reply.content_type, [body = reply.body](size_t, httplib::DataSink& sink) {
        return sink.write(body.data(), body.size());
      });
    } else if (reply.cut_after) {
      const std::string part = reply.body.substr(0, *reply.cut_after);
      const auto stall = reply.body_stall;
      res.set_content_provider(reply.body.size(), reply.content_type,
                               [part, stall, sent = false](size_t, size_t, httplib::DataSink& sink) mutable {
                                 if (sent) {
                                   std::this_thread::sleep_for(stall);
                                   return false;  // the connection is dropped
                                 }
                                 sent = true;
                                 sink.write(part.data(), part.size());
                                 return true;
                               });
    } else if (reply.body_stall.count() > 0) {
      const std::string body = reply.body;
      const auto stall = reply.body_stall;
      res.set_content_provider(body.size(), reply.content_type,
                               [body, stall, sent = false](size_t, size_t, httplib::DataSink& sink) mutable {
                                 if (!sent) std::this_thread::sleep_for(stall);
                                 sent = true;
                                 sink.write(body.data(), body.size());
                                 return true;
                               });
    } else if (!reply.body.empty() || reply.status != 204) {
      res.set_content(reply.body, reply.content_type);
    }
  };
  const std::string any = ".*";
  server_->Get(any, dispatch);
  server_->Post(any, dispatch);
  server_->Put(any, dispatch);
  server_->Delete(any, dispatch);
  server_->Patch(any, dispatch);
  // No SO_REUSEPORT: two stand-ins on the fixed port would share its
  // requests. The tests that need the fixed port take turns through the
  // ctest lock "test_port", so the port is free when one starts.
  server_->set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  if (port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
  } else {
    port_ = server_->bind_to_port("127.0.0.1", port) ? port : -1;
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

StandInService::~StandInService() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string StandInService::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void StandInService::always(const std::string& method, const std::string& path, Reply reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  routes_[method + " " + path].standing = std::make_unique<Reply>(std::move(reply));
}

void StandInService::then(const std::string& method, const std::string& path, Reply reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  routes_[method + " " + path].queued.push_back(std::move(reply));
}

void StandInService::handle(const std::string& method, const std::string& path,
                            std::function<Reply(const RecordedRequest&)> handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  routes_[method + " " + path].handler = std::move(handler);
}

Reply StandInService::answer(const RecordedRequest& request) {
  std::function<Reply(const RecordedRequest&)> handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = routes_.find(request.method + " " + request.path);
    if (it == routes_.end()) return Reply{404, "{\"error\":\"no route\"}"};
    Route& route = it->second;
    if (!route.queued.empty()) {
      Reply r = std::move(route.queued.front());
      route.queued.pop_front();
      return r;
    }
    if (route.handler) {
      handler = route.handler;
    } else if (route.standing) {
      return *route.standing;
    } else {
      return Reply{404, "{\"error\":\"no reply\"}"};
    }
  }
  return handler(request);
}

std::vector<RecordedRequest> StandInService::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::vector<RecordedRequest> StandInService::requests_to(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_)
    if (r.path == path) out.push_back(r);
  return out;
}

void StandInService::clear_requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
}

bool StandInService::wait_for_requests(size_t count, const std::string& path,
                                       std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return arrived_.wait_for(lock, timeout, [&] {
    size_t n = 0;
    for (const auto& r : requests_)
      if (path.empty() || r.path == path) ++n;
    return n >= count;
  });
}

}  // namespace vantrel::testing

// The loopback stand-in for the service: one cpp-httplib server on 127.0.0.1
// with an ephemeral port, scripted replies per route and a record of every
// request. Every test of a service call talks to it; nothing mocks libcurl.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace vantrel::testing {

struct RecordedRequest {
  std::string method;
  std::string path;    // without the query
  std::string target;  // path and query as sent
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::map<std::string, std::string> query;
  std::string body;

  // The first value of a header (name in any case), or "" when absent.
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const;
};

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::multimap<std::string, std::string> headers;
  std::chrono::milliseconds delay{0};  // wait this long before answering
  // Sends the head at once and the body only this much later.
  std::chrono::milliseconds body_stall{0};
  // Sends `body` again and again, chunked, until the client stops reading.
  bool endless = false;
  // Announces the whole body but sends only its first `cut_after` bytes,
  // then (after `body_stall`) drops the connection: a download cut short.
  std::optional<size_t> cut_after;
};

class StandInService {
 public:
  // An ephemeral port by default; black-box runs of a whole program use the
  // fixed port of the test build's built-in service URL (kBuiltInPort).
  explicit StandInService(int port = 0);
  static constexpr int kBuiltInPort = VANTREL_TEST_PORT;
  ~StandInService();
  StandInService(const StandInService&) = delete;
  StandInService& operator=(const StandInService&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:{port}"
  std::string url() const;

  // Replies for METHOD path: queued replies are used once each, in order;
  // when the queue is empty the route's standing reply answers (404 without one).
  void always(const std::string& method, const std::string& path, Reply reply);
  void then(const std::string& method, const std::string& path, Reply reply);
  // A handler that computes the reply from the request.
  void handle(const std::string& method, const std::string& path,
              std::function<Reply(const RecordedRequest&)> handler);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(const std::string& path) const;
  void clear_requests();
  // Waits until at least `count` requests reached `path` (or any path when empty).
  bool wait_for_requests(size_t count, const std::string& path = "",
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  struct Route {
    std::deque<Reply> queued;
    std::unique_ptr<Reply> standing;
    std::function<Reply(const RecordedRequest&)> handler;
  };
  Reply answer(const RecordedRequest& request);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::map<std::string, Route> routes_;  // key "METHOD path"
  std::vector<RecordedRequest> requests_;
};

}  // namespace vantrel::testing

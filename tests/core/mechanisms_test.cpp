// Threads, the owner-aware mutex, secure random and the stand-in service.
#include <curl/curl.h>

#include <atomic>

#include <gtest/gtest.h>

#include "core/owned_mutex.h"
#include "core/secure_random.h"
#include "core/threads.h"
#include "support/stand_in_service.h"

namespace vantrel {

TEST(Threads, NamedThreadWithStackSizeRunsAndJoins) {
  std::string seen_name;
  size_t seen_stack = 0;
  auto handle = spawn_thread("probe-worker", kStack2MiB, false, [&] {
    seen_name = current_thread_name();
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &seen_stack);
    pthread_attr_destroy(&attr);
  });
  ASSERT_TRUE(handle);
  handle->join();
  EXPECT_EQ(seen_name, "probe-worker");
  // glibc may hand back a cached, larger stack of an ended thread.
  EXPECT_GE(seen_stack, kStack2MiB);
}

TEST(Threads, WakerEndsASleepAtOnce) {
  Waker waker;
  std::atomic<bool> woken{false};
  auto handle = spawn_thread("sleeper", 0, false, [&] { woken = waker.wait_for(std::chrono::hours(1)); });
  waker.wake();
  handle->join();
  EXPECT_TRUE(woken);
  EXPECT_FALSE(waker.wait_for(std::chrono::milliseconds(1)));
}

TEST(OwnedMutex, TryLockIsBusyOnTheHoldingThread) {
  Guarded<int> value(5);
  {
    auto held = value.lock();
    EXPECT_FALSE(value.try_lock());  // same thread: busy, never a deadlock
    std::atomic<bool> other{true};
    auto t = spawn_thread("other", 0, false, [&] { other = value.try_lock().has_value(); });
    t->join();
    EXPECT_FALSE(other);
  }
  auto again = value.try_lock();
  ASSERT_TRUE(again);
  EXPECT_EQ(**again, 5);
}

TEST(SecureRandom, HexOfRequestedLength) {
  auto a = secure_random_hex(24);
  auto b = secure_random_hex(24);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 48u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
}

namespace {
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}
}  // namespace

TEST(StandInService, RecordsARequestMadeThroughLibcurl) {
  testing::StandInService service;
  service.then("POST", "/api/ingest", {202, R"({"ok":true})"});
  CURL* curl = curl_easy_init();
  std::string body;
  curl_slist* headers = curl_slist_append(nullptr, "x-vantrel-client: desktop/0.3.4");
  const std::string url = service.url() + "/api/ingest?x=1";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "{\"segments\":[]}");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  ASSERT_EQ(curl_easy_perform(curl), CURLE_OK);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  EXPECT_EQ(status, 202);
  EXPECT_EQ(body, R"({"ok":true})");
  const auto requests = service.requests_to("/api/ingest");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].query.at("x"), "1");
  EXPECT_EQ(requests[0].header("X-Vantrel-Client"), "desktop/0.3.4");
  EXPECT_EQ(requests[0].body, "{\"segments\":[]}");
}

}  // namespace vantrel

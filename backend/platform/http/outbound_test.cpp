#include "backend/platform/http/outbound.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "backend/platform/http/outbound_curl.h"

namespace norva::httpx::outbound_test {

// A listening socket on the loopback address standing in for an HTTP proxy: it answers one request
// with 200 and remembers its request line.
class FakeProxy {
 public:
  FakeProxy() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~FakeProxy() { ::close(fd_); }

  int port() const { return port_; }

  // Serves one connection if one arrives within the wait; gives the request line it read.
  std::optional<std::string> ServeOne(int wait_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return std::nullopt;
    int conn = ::accept(fd_, nullptr, nullptr);
    if (conn < 0) return std::nullopt;
    std::string request;
    char buf[1024];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    (void)!::write(conn, answer.data(), answer.size());
    ::close(conn);
    return request.substr(0, request.find("\r\n"));
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback port with nothing listening on it.
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Sets an environment variable for the scope and puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value == nullptr) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value, 1);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

struct Fetch {
  CURLcode code;
  long status;
};

Fetch Get(const OutboundTransport& transport, const std::string& url) {
  CURL* easy = curl_easy_init();
  EXPECT_TRUE(ApplyOutboundTransport(easy, transport));
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 10'000L);  // a stuck test fails instead of hanging
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
  Fetch fetch{curl_easy_perform(easy), 0};
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &fetch.status);
  curl_easy_cleanup(easy);
  return fetch;
}

TEST(OutboundTransport, ProxyFromEnvironmentOnlyWhenAsked) {
  FakeProxy proxy;
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  ScopedEnv http_proxy("http_proxy", proxy_url.c_str());
  ScopedEnv all_proxy("ALL_PROXY", proxy_url.c_str());
  ScopedEnv no_proxy_lower("no_proxy", nullptr);
  ScopedEnv no_proxy_upper("NO_PROXY", nullptr);
  const std::string target = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/api/v1/sync/exchange";

  // Off: straight to the (closed) target; the proxy never hears of it.
  OutboundTransport direct = NewOutboundTransport(false);
  EXPECT_FALSE(direct.use_environment_proxy);
  Fetch refused = Get(direct, target);
  EXPECT_EQ(refused.code, CURLE_COULDNT_CONNECT) << curl_easy_strerror(refused.code);
  EXPECT_EQ(proxy.ServeOne(0), std::nullopt);

  // On: the request goes through the environment's proxy.
  OutboundTransport via_env = NewOutboundTransport(true);
  std::optional<std::string> seen;
  std::thread server([&] { seen = proxy.ServeOne(10'000); });
  Fetch proxied = Get(via_env, target);
  server.join();
  EXPECT_EQ(proxied.code, CURLE_OK) << curl_easy_strerror(proxied.code);
  EXPECT_EQ(proxied.status, 200);
  EXPECT_EQ(seen, "GET " + target + " HTTP/1.1");
}

TEST(OutboundTransport, RefusesANullHandle) {
  Status applied = ApplyOutboundTransport(nullptr, NewOutboundTransport(false));
  EXPECT_FALSE(applied);
}

}  // namespace norva::httpx::outbound_test

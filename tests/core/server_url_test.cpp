// The server-URL rule and the web-address mapping.
#include "core/server_url.h"

#include <gtest/gtest.h>

#include "build_settings.h"

namespace vantrel {
namespace {

TEST(ServerUrl, ValidateTable) {
  const std::string https_msg = kUrlMustStartWithHttps;
  const std::string creds = kUrlHasCredentials;
  const std::string plain = kUrlMustUseHttps;
  struct Case {
    std::string input;
    std::string cleaned;  // when accepted
    std::string error;    // when refused
  };
  const std::vector<Case> cases = {
      // Accepted, returned as written without outer white space and trailing "/".
      {"  https://app.vantrel.example///  ", "https://app.vantrel.example", ""},
      {"HTTPS://APP.VANTREL.EXAMPLE/", "HTTPS://APP.VANTREL.EXAMPLE", ""},
      {"https://app.vantrel.example/base/", "https://app.vantrel.example/base", ""},
      {"\xc2\xa0https://app.vantrel.example\xe3\x80\x80", "https://app.vantrel.example", ""},
      {"https://@app.vantrel.example", "https://@app.vantrel.example", ""},  // empty user name
      // Plain http to this machine, in every spelling the parser reduces to a loopback name.
      {"http://localhost:8080/", "http://localhost:8080", ""},
      {"http://LOCALHOST:8080", "http://LOCALHOST:8080", ""},
      {"http://127.0.0.1", "http://127.0.0.1", ""},
      {"http://[::1]:3000", "http://[::1]:3000", ""},
      {"http://[0:0:0:0:0:0:0:1]:3000/", "http://[0:0:0:0:0:0:0:1]:3000", ""},
      {"http://127.1:3000", "http://127.1:3000", ""},
      {"http://0x7f.0.0.1", "http://0x7f.0.0.1", ""},
      {"http://2130706433", "http://2130706433", ""},
      {"http://127.0.0.1.", "http://127.0.0.1.", ""},
      {"http://%6c%6fcalhost", "http://%6c%6fcalhost", ""},
      // Plain http anywhere else.
      {"http://192.168.1.20:8080", "", plain},
      {"http://app.vantrel.example", "", plain},
      {"http://localhost.vantrel.example", "", plain},
      {"http://127.0.0.2", "", plain},
      {"http://[::2]", "", plain},
      // Not an absolute URL of an allowed scheme.
      {"ftp://app.vantrel.example", "", https_msg},
      {"file:///etc/passwd", "", https_msg},
      {"app.vantrel.example", "", https_msg},
      {"https://", "", https_msg},
      {"", "", https_msg},
      {"   ", "", https_msg},
      {"https://app vantrel.example", "", https_msg},
      {"http://[::1%25lo]:3000", "", https_msg},
      {"http://localhost:99999", "", https_msg},
      // A scheme begins with a letter; libcurl would take the others.
      {"0http://u:p@example.com", "", https_msg},
      {"+https://app.vantrel.example", "", https_msg},
      {".https://app.vantrel.example", "", https_msg},
      // Hosts the web's URL rules refuse: forbidden code points, as written,
      // percent-encoded or after the IDNA mapping (a narrow no-break space
      // and a fullwidth "/" map to " " and "/"), and numbers that are no
      // IPv4 address.
      {"https:/\u202f/", "", https_msg},
      {"https://app\u00a0vantrel.example", "", https_msg},
      {"https://app\uff0fvantrel.example", "", https_msg},
      {"https://app%C2%A0vantrel.example", "", https_msg},
      {"https://app|vantrel.example", "", https_msg},
      {"https://app%7Cvantrel.example", "", https_msg},
      {"https://app%25vantrel.example", "", https_msg},
      {"https://app%vantrel.example", "", https_msg},
      {"https://app%FFvantrel.example", "", https_msg},
      {"https://app\u2028vantrel.example", "", https_msg},
      {"https://1.2.3.4.5", "", https_msg},
      {"https://256.0.0.1", "", https_msg},
      {"https://app.vantrel.123", "", https_msg},
      {"https://app.vantrel.0x1", "", https_msg},
      {"https://user:pw@app|vantrel.example", "", https_msg},  // no URL, so no credentials either
      // What the web's rules do accept stays accepted.
      {"https://b\u00fccher.example/", "https://b\u00fccher.example", ""},
      {"https://xn--bcher-kva.example", "https://xn--bcher-kva.example", ""},
      {"https://app.vantrel.example.", "https://app.vantrel.example.", ""},
      {"https://app.vantrel.1x", "https://app.vantrel.1x", ""},
      {"https://10.0.0.1:8443", "https://10.0.0.1:8443", ""},
      {"http://0177.0.0.1", "http://0177.0.0.1", ""},
      {"http://127.1.", "http://127.1.", ""},
      // Credentials are refused before the scheme is looked at.
      {"https://user@app.vantrel.example", "", creds},
      {"https://:secret@app.vantrel.example", "", creds},
      {"http://user:secret@localhost:3000", "", creds},
      {"ftp://user@app.vantrel.example", "", creds},
  };
  for (const Case& c : cases) {
    auto got = validate_server_url(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.input << ": " << got.error();
      EXPECT_EQ(*got, c.cleaned) << c.input;
    } else {
      ASSERT_FALSE(got) << c.input << " gave " << *got;
      EXPECT_EQ(got.error(), c.error) << c.input;
    }
  }
}

TEST(ServerUrl, WebBaseUrlMapsLoopbackToTheBuiltInService) {
  const std::string built_in = build::kServiceUrl;
  for (const char* loopback : {"http://localhost:3000", "  http://127.0.0.1:8080/ ", "http://[::1]:5173",
                               "https://LOCALHOST", "http://127.1", "http://[0::1]"})
    EXPECT_EQ(web_base_url(loopback), built_in) << loopback;
  for (const char* other : {"https://app.vantrel.example/", "  https://app.vantrel.example  ", " not a url ",
                            "file:///tmp/x", "http://127.0.0.2", ""})
    EXPECT_EQ(web_base_url(other), other);
}

TEST(ServerUrl, ParsedHostIsNormalised) {
  EXPECT_EQ(parse_url_parts("HTTP://Example.COM:1/x")->host, "example.com");
  EXPECT_EQ(parse_url_parts("HTTP://Example.COM:1/x")->scheme, "http");
  EXPECT_EQ(parse_url_parts("http://[0:0:0:0:0:0:0:1]")->host, "[::1]");
  EXPECT_EQ(parse_url_parts("http://127.1")->host, "127.0.0.1");
  EXPECT_EQ(parse_url_parts("file:///etc")->host, "");
  EXPECT_FALSE(parse_url_parts(std::string("http://a\0b", 10)));
  // IPv4 addresses in any of the forms the web reads, a final dot included.
  for (const char* ipv4 : {"http://127.1.", "http://0x7F.0.0.1.", "http://0177.0.1", "http://2130706433.",
                           "http://0x7f000001"})
    EXPECT_EQ(parse_url_parts(ipv4)->host, "127.0.0.1") << ipv4;
  EXPECT_EQ(parse_url_parts("http://0x")->host, "0.0.0.0");
  EXPECT_EQ(parse_url_parts("http://1.2.65535")->host, "1.2.255.255");
  for (const char* refused : {"http://1.2.3.4.5", "http://1.2.3.256", "http://4294967296", "http://1.2.65536",
                              "http://08.1.1.1", "http://1.0x100.1.1", "7http://localhost"})
    EXPECT_FALSE(parse_url_parts(refused)) << refused;
}

TEST(ServerUrl, UrlWithoutCredentials) {
  EXPECT_EQ(url_without_credentials("https://user:pw@host.example/path?q=1"), "https://host.example/path?q=1");
  EXPECT_EQ(url_without_credentials("http://user@localhost:3000"), "http://localhost:3000");
  EXPECT_EQ(url_without_credentials("http:user:pw@host"), "http:host");
  EXPECT_EQ(url_without_credentials("https://a:b@c@host/"), "https://host/");
  EXPECT_EQ(url_without_credentials("https://host/a@b"), "https://host/a@b");
  EXPECT_EQ(url_without_credentials("https://host?x=a@b"), "https://host?x=a@b");
  EXPECT_EQ(url_without_credentials("not a url"), "not a url");
  // Hidden also where the scheme makes the text no URL.
  EXPECT_EQ(url_without_credentials("0http://u:p@example.com"), "0http://example.com");
  // A backslash in the user name leaves the URL parser seeing credentials.
  EXPECT_EQ(url_without_credentials("https://us\\er:pw@host/x"), "https://host/x");
  EXPECT_TRUE(parse_url_parts("https://us\\er:pw@host/x")->has_credentials);
  // Whatever white space stands before the URL.
  for (const std::string lead : {" ", "\t", "\n", "\r\n ", "\u00a0", "\u2003", "\u3000\t"})
    EXPECT_EQ(url_without_credentials(lead + "http://user:pw@host/x\n"), lead + "http://host/x\n") << lead;
}

}  // namespace
}  // namespace vantrel

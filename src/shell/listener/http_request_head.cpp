#include "shell/listener/http_request_head.h"

#include <algorithm>

#include "core/ascii.h"
#include "shell/listener/http_syntax.h"

namespace vantrel {
namespace {

// The comma-separated members of a list header, lower case, empty ones left out.
std::vector<std::string> list_members(std::string_view value) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    if (comma == std::string_view::npos) comma = value.size();
    const std::string_view member = trim_http_ows(value.substr(start, comma - start));
    if (!member.empty()) out.push_back(ascii_lower(member));
    start = comma + 1;
  }
  return out;
}

}  // namespace

bool header_name_is(std::string_view name, std::string_view wanted) { return ascii_iequal(name, wanted); }

RequestHeadParser::State RequestHeadParser::fail(int status) {
  error_ = status;
  return State::failed;
}

RequestHeadParser::State RequestHeadParser::parse(std::string_view bytes) {
  if (error_ != 0) return State::failed;
  for (;;) {
    const size_t line_cap = have_request_line_ ? kMaxHeaderLineBytes : kMaxRequestLineBytes;
    const size_t nl = bytes.find('\n', pos_);
    if (nl == std::string_view::npos) {
      // The line so far: a CR at the end may be the start of its CR LF.
      size_t pending = bytes.size() - pos_;
      if (pending > 0 && bytes.back() == '\r') --pending;
      if (pending > line_cap) return fail(have_request_line_ ? 431 : 400);
      if (bytes.size() > kMaxRequestHeadBytes) return fail(431);
      return State::need_more;
    }
    if (nl + 1 > kMaxRequestHeadBytes) return fail(431);
    // Every line ends in CR LF; a bare LF or a CR elsewhere is refused.
    if (nl == pos_ || bytes[nl - 1] != '\r') return fail(400);
    const std::string_view line = bytes.substr(pos_, nl - 1 - pos_);
    if (line.size() > line_cap) return fail(have_request_line_ ? 431 : 400);
    pos_ = nl + 1;
    if (!have_request_line_) {
      if (line.empty()) continue;  // empty lines before a request are skipped
      if (!parse_request_line(line)) return fail(400);
      have_request_line_ = true;
      continue;
    }
    if (line.empty()) return State::done;
    const State state = parse_header_line(line);
    if (state != State::need_more) return state;
  }
}

bool RequestHeadParser::parse_request_line(std::string_view line) {
  const size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return false;
  const size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return false;
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (!is_http_token(method) || target.empty()) return false;
  for (char ch : target) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F) return false;
  }
  if (version == "HTTP/1.1") {
    head_.minor_version = 1;
  } else if (version == "HTTP/1.0") {
    head_.minor_version = 0;
  } else {
    return false;
  }
  head_.method = method;
  head_.target = target;
  return true;
}

RequestHeadParser::State RequestHeadParser::parse_header_line(std::string_view line) {
  // A line folded onto the one before (leading space) is no longer allowed.
  const auto field = parse_http_field_line(line);
  if (!field) return fail(400);
  if (head_.headers.size() >= kMaxHeaderLines) return fail(431);
  head_.headers.emplace_back(std::string(field->first), std::string(field->second));
  return State::need_more;
}

BodyFraming body_framing(const HttpRequestHead& head, int& status) {
  BodyFraming out;
  status = 0;
  int hosts = 0;
  int lengths = 0;
  bool chunked = false;
  std::vector<std::string> codings;
  std::vector<std::string> transfer;
  for (const auto& [name, value] : head.headers) {
    if (header_name_is(name, "Host")) {
      ++hosts;
    } else if (header_name_is(name, "Content-Length")) {
      ++lengths;
      // One plain decimal number that fits: "-1", "14 14" and "14, 14" are refused.
      if (value.empty() || value.size() > 18 ||
          !std::all_of(value.begin(), value.end(), ascii_is_digit)) {
        status = 400;
        return out;
      }
      out.length = std::stoull(value);
    } else if (header_name_is(name, "Transfer-Encoding")) {
      for (std::string& m : list_members(value)) transfer.push_back(std::move(m));
      if (transfer.empty()) transfer.push_back("");
    } else if (header_name_is(name, "Content-Encoding")) {
      for (std::string& m : list_members(value)) codings.push_back(std::move(m));
    } else if (header_name_is(name, "Connection")) {
      for (const std::string& m : list_members(value))
        if (m == "close") out.close = true;
    } else if (header_name_is(name, "Expect")) {
      if (ascii_iequal(value, "100-continue")) out.expects_continue = true;
    }
  }
  chunked = transfer.size() == 1 && transfer[0] == "chunked";
  const bool bad_host = hosts > 1 || (hosts == 0 && head.minor_version == 1);
  const bool bad_transfer = !transfer.empty() && (!chunked || head.minor_version == 0);
  if (bad_host || lengths > 1 || bad_transfer || (chunked && lengths > 0)) {
    status = 400;
    return out;
  }
  if (head.minor_version == 0) {
    out.close = true;  // no kept-alive HTTP/1.0 connections
    out.expects_continue = false;  // HTTP/1.0 clients know no interim replies
  }
  if (chunked) {
    out.kind = BodyFraming::Kind::chunked;
  } else if (lengths == 1 && out.length > 0) {
    out.kind = BodyFraming::Kind::length;
  }
  // One coding, or the list as given: the body reader tells which it cannot undo.
  if (codings.size() == 1 && codings[0] != "identity") {
    out.content_coding = codings[0];
  } else if (codings.size() > 1) {
    out.content_coding = "unsupported";
  }
  return out;
}

}  // namespace vantrel

// The window's request head parser: what the connection (connection.cpp) hands the bytes of a
// head to, and asks afterwards what the window looks at.
#pragma once

#include <algorithm>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/verb.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "base/limits.hpp"
#include "ui/transport.hpp"

namespace corvane::ui::transport {

// Keeps of a request head only what the window looks at. The HTTP library's own message type
// stores every field, limits each to 64 KiB by throwing, and costs an allocation per field;
// a browser that carries many cookies of 127.0.0.1 sends long fields, and a stranger may send
// a million short ones. Here a field is only looked at, so the head is bounded by its one limit.
class RequestParser final : public http::basic_parser<true> {
 public:
  http::verb method = http::verb::unknown;
  std::string methodText;
  std::string target;
  int version = 11;
  int hostCount = 0;
  std::string host;       // the first Host field
  std::optional<std::string> token;  // the first X-Corvane-Token field
  std::optional<std::string> acceptLanguage;  // the first Accept-Language field
  std::string acceptEncoding;  // the Accept-Encoding fields, as one list
  std::optional<std::string> secFetchSite;  // the first Sec-Fetch-Site field
  std::optional<std::string> secFetchMode;  // the first Sec-Fetch-Mode field
  std::optional<std::string> secFetchDest;  // the first Sec-Fetch-Dest field
  bool expectContinue = false;
  std::string body;

  // The room the kept parts of the head and the body take.
  std::size_t held() const {
    return allocated(methodText) + allocated(target) + allocated(host) + (token ? allocated(*token) : 0) +
           (acceptLanguage ? allocated(*acceptLanguage) : 0) + allocated(acceptEncoding) +
           (secFetchSite ? allocated(*secFetchSite) : 0) + (secFetchMode ? allocated(*secFetchMode) : 0) +
           (secFetchDest ? allocated(*secFetchDest) : 0) +
           allocated(body);
  }

 private:
  void on_request_impl(http::verb m, beast::string_view methodString, beast::string_view t, int v,
                       error_code&) override {
    method = m;
    methodText.assign(methodString.data(), methodString.size());
    target.assign(t.data(), t.size());
    version = v;
  }
  void on_response_impl(int, beast::string_view, int, error_code& ec) override { ec = http::error::bad_version; }
  void on_field_impl(http::field name, beast::string_view nameText, beast::string_view value,
                     error_code&) override {
    if (name == http::field::host) {
      if (hostCount++ == 0) host.assign(value.data(), value.size());
    } else if (name == http::field::accept_language) {
      if (!acceptLanguage) acceptLanguage.emplace(value.data(), value.size());
    } else if (name == http::field::accept_encoding) {
      appendListField(acceptEncoding, value);
    } else if (name == http::field::expect) {
      expectContinue = expectContinue || beast::iequals(value, "100-continue");
    } else if (!token && beast::iequals(nameText, "X-Corvane-Token")) {
      token.emplace(value.data(), value.size());
    } else if (!secFetchSite && beast::iequals(nameText, "Sec-Fetch-Site")) {
      secFetchSite.emplace(value.data(), value.size());
    } else if (!secFetchMode && beast::iequals(nameText, "Sec-Fetch-Mode")) {
      secFetchMode.emplace(value.data(), value.size());
    } else if (!secFetchDest && beast::iequals(nameText, "Sec-Fetch-Dest")) {
      secFetchDest.emplace(value.data(), value.size());
    }
  }
  // Repeated fields of a list mean the same as one field holding them all.
  static void appendListField(std::string& list, beast::string_view value) {
    constexpr std::size_t kListLimit = limits::kWindowListFieldBytes;
    if (list.size() >= kListLimit) return;
    if (!list.empty()) list += ", ";
    list.append(value.data(), std::min(value.size(), kListLimit + 2 - list.size()));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(beast::string_view part, error_code&) override {
    body.append(part.data(), part.size());
    return part.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view part, error_code&) override {
    body.append(part.data(), part.size());
    return part.size();
  }
  void on_finish_impl(error_code&) override {}
};

}  // namespace corvane::ui::transport

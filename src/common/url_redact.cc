#include "common/url_redact.h"

#include <algorithm>

namespace ombrix {
namespace {

bool AllDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string RedactOne(std::string_view url) {
  const size_t sep = url.find("://");
  const size_t start = sep == std::string_view::npos ? 0 : sep + 3;
  const size_t end = std::min(url.find_first_of("/?#", start), url.size());
  std::string_view authority = url.substr(start, end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) {
    // A secret holding a '/' ends the authority early: "s3://key:se/cret@bucket"
    // reads as a port that is no number, followed further on by an '@'.
    const size_t colon = authority.find(':');
    const size_t stop = std::min(url.find_first_of("?#", start), url.size());
    const size_t later = url.substr(0, stop).rfind('@');
    if (authority.starts_with('[') || colon == std::string_view::npos || AllDigits(authority.substr(colon + 1)) ||
        later == std::string_view::npos || later < end) {
      return std::string(url);
    }
    authority = url.substr(start, later - start);
    at = later - start;
  }
  const size_t colon = authority.substr(0, at).find(':');
  const size_t secret = colon == std::string_view::npos ? 0 : colon + 1;
  std::string out(url.substr(0, start + secret));
  out += kRedactedSecret;
  out += url.substr(start + at);
  return out;
}

}  // namespace

std::string RedactURL(std::string_view url) {
  std::string out;
  for (size_t pos = 0;;) {
    const size_t comma = url.find(',', pos);
    out += RedactOne(url.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    if (comma == std::string_view::npos) break;
    out += ',';
    pos = comma + 1;
  }
  return out;
}

std::vector<std::string> RedactURLs(const std::vector<std::string>& urls) {
  std::vector<std::string> out;
  out.reserve(urls.size());
  for (const std::string& u : urls) out.push_back(RedactURL(u));
  return out;
}

}  // namespace ombrix

// The one test of an e-mail address that import, query and the alias layout
// share: what is not a plain local@domain is never handed to a mail client.
#include "cardset.h"

namespace {

bool letter_or_digit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool plain_local_part(std::string_view local) {
  if (local.empty() || local.size() > 64 || local.front() == '.' || local.back() == '.' ||
      local.find("..") != std::string_view::npos)
    return false;
  for (char c : local)
    if (!letter_or_digit(c) && std::string_view("._%+-='").find(c) == std::string_view::npos)
      return false;
  return true;
}

bool plain_host_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  for (size_t at = 0;;) {
    size_t dot = host.find('.', at);
    std::string_view label = host.substr(at, dot == std::string_view::npos ? dot : dot - at);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    for (char c : label)
      if (!letter_or_digit(c) && c != '-') return false;
    if (dot == std::string_view::npos) return true;
    at = dot + 1;
  }
}

}  // namespace

bool cs_plain_address(std::string_view address) {
  size_t at = address.rfind('@');
  return at != std::string_view::npos && plain_local_part(address.substr(0, at)) &&
         plain_host_name(address.substr(at + 1));
}

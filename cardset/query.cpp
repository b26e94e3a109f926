// `cardset query [DIR] TEXT`: the cards whose names, company or e-mail
// address hold TEXT, in the query format of terminal mail clients (a first
// line of text, then address TAB name TAB company), or as an alias file.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "card_text.h"
#include "cs_damaged.h"
#include "cardset.h"
#include "cs_transfer.h"
#include "extract.h"
#include "isam.h"

namespace {

std::string full_name(const CardRecord& card) {
  std::string first = card_field_utf8(card, CF_FIRST), last = card_field_utf8(card, CF_LAST);
  return first.empty() ? last : last.empty() ? first : first + " " + last;
}

bool matches(const CardRecord& card, const std::string& folded) {
  for (int f : {CF_FIRST, CF_LAST, CF_COMPANY, CF_EMAIL})
    if (text_fold(card_field_utf8(card, f)).find(folded) != std::string::npos) return true;
  return text_fold(full_name(card)).find(folded) != std::string::npos;
}

// A display name in an address header: quoted when it holds a character
// that has a meaning there.
std::string display_name(const std::string& name) {
  if (name.find_first_of("()<>[]:;@\\,.\"") == std::string::npos) return name;
  std::string out = "\"";
  for (char c : name) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// The alias key: the folded name with every run of other characters as one "-".
std::string alias_key(const CardRecord& card) {
  std::string name = text_fold(full_name(card)), key;
  for (char c : name) {
    bool word = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (word)
      key.push_back(c);
    else if (!key.empty() && key.back() != '-')
      key.push_back('-');
  }
  while (!key.empty() && key.back() == '-') key.pop_back();
  return key.empty() ? text_fold(card_field_utf8(card, CF_EMAIL)) : key;
}

}  // namespace

int cs_query(const std::vector<std::string>& args) {
  std::vector<std::string> names;
  bool alias_file = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--layout" && i + 1 < args.size() && args[i + 1] == "mutt-alias") {
      alias_file = true;
      ++i;
    } else if (a == "--layout=mutt-alias") {
      alias_file = true;
    } else if (a.size() > 1 && a[0] == '-' && a != "--") {
      return cs_usage_error("query");
    } else if (a != "--") {
      names.push_back(a);
    }
  }
  if (names.empty() || names.size() > 2) return cs_usage_error("query");
  std::string dir = names.size() == 2 ? names[0] : "";
  const std::string folded = text_fold(names.back());

  std::string param = cs_param_path(dir);
  // Only reads: a set that may not be changed from here can still be asked.
  if (isam_open_read(param.c_str()) != 0) return cs_open_failed(dir, param);
  std::vector<CardRecord> found;
  CardRecord card;
  int r = cs_read_first_card(&card);
  while (r == 0) {
    if (!card_field_utf8(card, CF_EMAIL).empty() && matches(card, folded)) found.push_back(card);
    r = cs_read_next_card(&card);
  }
  int result = CS_OK;
  if (r != ERR_NOT_FOUND) result = cs_fail(param + ": a read failed part way: " + cs_isam_text());
  if (isam_close() != 0 && result == CS_OK)
    result = cs_fail(param + ": closing the set failed: " + cs_isam_text());
  if (result != CS_OK) return result;

  std::string out;
  if (!alias_file) {
    out = "cardset: " + std::to_string(found.size()) + (found.size() == 1 ? " card" : " cards") +
          " with an e-mail address match \"" + names.back() + "\"\n";
  }
  std::vector<std::string> keys;
  for (const CardRecord& c : found) {
    std::string mail = card_field_utf8(c, CF_EMAIL), name = full_name(c);
    if (!alias_file) {
      out += mail + "\t" + name + "\t" + card_field_utf8(c, CF_COMPANY) + "\n";
      continue;
    }
    // Keys of the same name get a number, so each alias stays reachable.
    std::string key = alias_key(c), unique = key;
    for (int n = 2; std::find(keys.begin(), keys.end(), unique) != keys.end(); ++n)
      unique = key + "-" + std::to_string(n);
    keys.push_back(unique);
    out += "alias " + unique + " " + (name.empty() ? "" : display_name(name) + " ") + "<" + mail +
           ">\n";
  }
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0)
    return cs_fail(std::string("standard output: write failed: ") + std::strerror(errno));
  return found.empty() ? CS_FAILED : CS_OK;
}

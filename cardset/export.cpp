// `cardset export [DIR] --layout ascii|comma|mail|csv|vcard|ldif [-o FILE]`:
// every card in key order, to standard output or a file that is not one of
// the set; vCard also as one file per card in a folder.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "card_text.h"
#include "cardset.h"
#include "cs_damaged.h"
#include "cs_transfer.h"
#include "extract.h"
#include "isam.h"
#include "out_file.h"

namespace {

enum { LAYOUT_CSV = 10, LAYOUT_VCARD = 11, LAYOUT_LDIF = 12 };

// How the text layouts are written: the vCard version, and whether the
// export tool's layouts are converted from the code page to UTF-8.
struct ExportStyle {
  int vcard_version = 3;
  bool utf8 = false;
};
ExportStyle style;

int layout_by_name(const std::string& name) {
  if (name == "ascii") return XTR_ASCII;
  if (name == "comma") return XTR_COMMA;
  if (name == "mail") return XTR_MAIL;
  if (name == "csv") return LAYOUT_CSV;
  if (name == "vcard") return LAYOUT_VCARD;
  if (name == "ldif") return LAYOUT_LDIF;
  return -1;
}

// The export tool's layout of a card in UTF-8: every byte from the code
// page's characters on converted, the line ends kept.
void put_layout_utf8(std::string* out, int layout, const CardRecord& card) {
  char bytes[XTR_MAX_CARD_SIZE];
  size_t n = xtr_format_card(layout, card, bytes);
  for (size_t i = 0; i < n;) {
    size_t run = i;
    while (run < n && bytes[run] != '\r' && bytes[run] != '\n') ++run;
    text_cp437_to_utf8(std::string_view(bytes + i, run - i), out);
    for (i = run; i < n && (bytes[i] == '\r' || bytes[i] == '\n'); ++i) out->push_back(bytes[i]);
  }
}

void put_card(std::string* text, int layout, const CardRecord& card, const CardExt& ext) {
  if (layout == LAYOUT_CSV)
    csv_put_contact(text, card, ext);
  else if (layout == LAYOUT_VCARD)
    vcard_put_contact(text, card, ext, style.vcard_version);
  else if (layout == LAYOUT_LDIF)
    ldif_put_contact(text, card, ext);
  else
    put_layout_utf8(text, layout, card);
}

// The text layouts (and the export tool's in UTF-8) from the card in *card
// (already read) to the end of the index.
int write_text_layout(int layout, FILE* out, CardRecord* card, bool have_card) {
  std::string text;
  if (layout == LAYOUT_CSV) csv_put_header(&text);
  if (layout == LAYOUT_LDIF) text.append("version: 1\r\n\r\n");
  while (have_card) {
    // The export tool's layouts know the card alone; the others, the whole
    // contact.
    CardExt ext;
    int got = layout < LAYOUT_CSV ? 0 : cs_read_card_ext(card, &ext);
    if (got != 0 && got != ERR_NOT_FOUND) return XTR_READ_FAILED;
    if (got == 0) put_card(&text, layout, *card, ext);
    if (text.size() >= 1 << 16) {
      if (std::fwrite(text.data(), 1, text.size(), out) != text.size()) return XTR_WRITE_FAILED;
      text.clear();
    }
    int r = cs_read_next_card(card);
    if (r == ERR_NOT_FOUND) break;
    if (r != 0) return XTR_READ_FAILED;
  }
  if (layout < LAYOUT_CSV) text.append("\r\n");  // the export tool's closing line end
  if (std::fwrite(text.data(), 1, text.size(), out) != text.size()) return XTR_WRITE_FAILED;
  return std::fflush(out) == 0 ? XTR_OK : XTR_WRITE_FAILED;
}

int export_to(int layout, const std::string& param, const std::string& path, CardRecord* card,
              bool have_card) {
  bool to_file = !path.empty();
  if (to_file && xtr_is_set_file(param.c_str(), path.c_str()))
    return cs_fail(path + ": is a file of the card file set; nothing written"), XTR_CANNOT_CREATE;
  XtrOutFile file;
  if (to_file && xtr_out_open(&file, path.c_str()) != 0) return XTR_CANNOT_CREATE;
  FILE* out = to_file ? file.stream : stdout;

  int r;
  if (layout < LAYOUT_CSV && have_card && !style.utf8)
    r = xtr_export_stream(layout, out, card, cs_read_next_card);
  else if (layout < LAYOUT_CSV && !have_card)
    r = xtr_write_end(out);  // no card: the file is its closing line end alone
  else
    r = write_text_layout(layout, out, card, have_card);

  if (!to_file) return r == XTR_OK && std::fflush(stdout) != 0 ? XTR_WRITE_FAILED : r;
  if (r != XTR_OK)
    xtr_out_abandon(&file);
  else if (xtr_out_commit(&file) != 0)
    r = XTR_WRITE_FAILED;
  return r;
}

// What stopped the reading (what the reads were doing, and the engine's
// code), or the damaged card it stopped at, with what happened to the output
// and, for a damaged card, how to get the others out.
std::string read_failure(const std::string& doing, const std::string& output) {
  if (cs_damaged.stopped_at.empty()) return doing + ": " + cs_isam_text() + output;
  return cs_damaged.stopped_at + output +
         "\n  (--skip-damaged exports the other cards; cardset check lists the damage)";
}

}  // namespace

int cs_export(const std::vector<std::string>& args) {
  std::string dir, layout_name, path, folder, version, encoding;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--skip-damaged") {
      cs_damaged.skip = true;
    } else if ((a == "--layout" || a == "-o") && i + 1 < args.size()) {
      (a == "-o" ? path : layout_name) = args[++i];
    } else if ((a == "--dir" || a == "--vcard-version" || a == "--encoding") &&
               i + 1 < args.size()) {
      (a == "--dir" ? folder : a == "--encoding" ? encoding : version) = args[++i];
    } else if (a.compare(0, 9, "--layout=") == 0) {
      layout_name = a.substr(9);
    } else if (!a.empty() && a[0] != '-' && dir.empty()) {
      dir = a;
    } else {
      return cs_usage_error("export");
    }
  }
  int layout = layout_by_name(layout_name);
  if (layout < 0 || (version != "" && version != "3.0" && version != "4.0") ||
      (encoding != "" && encoding != "utf-8" && encoding != "cp437") ||
      (!folder.empty() && (layout != LAYOUT_VCARD || !path.empty())))
    return cs_usage_error("export");
  style.vcard_version = version == "4.0" ? 4 : 3;
  style.utf8 = encoding == "utf-8";

  std::string param = cs_param_path(dir);
  if (isam_open_read(param.c_str()) != 0) return cs_open_failed(dir, param);
  CardRecord card;
  int first = cs_read_first_card(&card);
  int result = CS_OK;
  const std::string unwritten =
      path.empty() ? "; nothing written" : "; " + path + " left as it was";
  if (first != 0 && first != ERR_NOT_FOUND) {
    result = cs_fail(param + ": " + read_failure("cannot read the first card", unwritten));
  } else if (!folder.empty()) {
    result = cs_export_vcard_folder(folder, &card, first == 0, style.vcard_version);
  } else {
    int r = export_to(layout, param, path, &card, first == 0);
    int error = errno;  // the set-file check below looks the name up again
    const std::string where = path.empty() ? "standard output" : path;
    if (r == XTR_CANNOT_CREATE && !path.empty() && !xtr_is_set_file(param.c_str(), path.c_str()))
      result = cs_fail(where + ": cannot create: " + std::strerror(error));
    else if (r == XTR_WRITE_FAILED)
      result = cs_fail(where + ": write failed: " + std::strerror(error));
    else if (r == XTR_READ_FAILED)
      result = cs_fail(param + ": " +
                       read_failure("a read failed part way",
                                    path.empty() ? "; the output is incomplete" : unwritten));
    else if (r != XTR_OK)
      result = CS_FAILED;
  }
  for (const std::string& what : cs_damaged.skipped) cs_fail("skipped " + what);
  if (isam_close() != 0 && result == CS_OK)
    result = cs_fail(param + ": closing the set failed: " + cs_isam_text());
  return result;
}

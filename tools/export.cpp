// `cardset export [DIR] --layout ascii|comma|mail|csv|vcard [-o FILE]`: every
// card in key order, to standard output or a file that is not one of the set.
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

enum { LAYOUT_CSV = 10, LAYOUT_VCARD = 11 };

int layout_by_name(const std::string& name) {
    if (name == "ascii") return XTR_ASCII;
    if (name == "comma") return XTR_COMMA;
    if (name == "mail") return XTR_MAIL;
    if (name == "csv") return LAYOUT_CSV;
    if (name == "vcard") return LAYOUT_VCARD;
    return -1;
}

// CSV or vCard from the card in *card (already read) to the end of the index.
int write_text_layout(int layout, FILE* out, CardRecord* card, bool have_card) {
    std::string text;
    if (layout == LAYOUT_CSV) csv_put_header(&text);
    while (have_card) {
        if (layout == LAYOUT_CSV) csv_put_card(&text, *card);
        else vcard_put_card(&text, *card);
        if (text.size() >= 1 << 16) {
            if (std::fwrite(text.data(), 1, text.size(), out) != text.size()) return XTR_WRITE_FAILED;
            text.clear();
        }
        int r = cs_read_next_card(card);
        if (r == ERR_NOT_FOUND) break;
        if (r != 0) return XTR_READ_FAILED;
    }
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
    if (layout >= LAYOUT_CSV) r = write_text_layout(layout, out, card, have_card);
    else if (have_card) r = xtr_export_stream(layout, out, card, cs_read_next_card);
    else r = xtr_write_end(out);  // no card: the file is its closing line end alone

    if (!to_file) return r == XTR_OK && std::fflush(stdout) != 0 ? XTR_WRITE_FAILED : r;
    if (r != XTR_OK) xtr_out_abandon(&file);
    else if (xtr_out_commit(&file) != 0) r = XTR_WRITE_FAILED;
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
    std::string dir, layout_name, path;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--skip-damaged") {
            cs_damaged.skip = true;
        } else if ((a == "--layout" || a == "-o") && i + 1 < args.size()) {
            (a == "-o" ? path : layout_name) = args[++i];
        } else if (a.compare(0, 9, "--layout=") == 0) {
            layout_name = a.substr(9);
        } else if (!a.empty() && a[0] != '-' && dir.empty()) {
            dir = a;
        } else {
            return cs_usage_error("export");
        }
    }
    int layout = layout_by_name(layout_name);
    if (layout < 0) return cs_usage_error("export");

    std::string param = cs_param_path(dir);
    if (isam_open(param.c_str()) != 0) return cs_open_failed(dir, param);
    CardRecord card;
    int first = cs_read_first_card(&card);
    int result = CS_OK;
    const std::string unwritten = path.empty() ? "; nothing written" : "; " + path + " left as it was";
    if (first != 0 && first != ERR_NOT_FOUND) {
        result = cs_fail(param + ": " + read_failure("cannot read the first card", unwritten));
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

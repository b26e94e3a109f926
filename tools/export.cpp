// `cardset export [DIR] --layout ascii|comma|mail|csv|vcard [-o FILE]`: every
// card in key order, to standard output or a file that is not one of the set.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "card_text.h"
#include "cardset.h"
#include "cs_transfer.h"
#include "extract.h"
#include "isam.h"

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
        int r = xtr_read_next(card);
        isam_lock(0);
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

    // The export tool's own writer for its layouts, whole files included.
    if (layout < LAYOUT_CSV && have_card) {
        int r = to_file ? xtr_export_file(layout, param.c_str(), path.c_str(), card)
                        : xtr_export_stream(layout, stdout, card);
        if (!to_file && r == XTR_OK && std::fflush(stdout) != 0) r = XTR_WRITE_FAILED;
        return r;
    }

    FILE* out = stdout;
    if (to_file && (out = std::fopen(path.c_str(), "wb")) == nullptr) return XTR_CANNOT_CREATE;
    int r;
    if (layout < LAYOUT_CSV) {  // no card: the file is its closing line end alone
        r = xtr_write_end(out) == XTR_OK && std::fflush(out) == 0 ? XTR_OK : XTR_WRITE_FAILED;
    } else {
        r = write_text_layout(layout, out, card, have_card);
    }
    if (to_file) {
        if (std::fclose(out) != 0 && r == XTR_OK) r = XTR_WRITE_FAILED;
        if (r != XTR_OK) std::remove(path.c_str());
    }
    return r;
}

}  // namespace

int cs_export(const std::vector<std::string>& args) {
    std::string dir, layout_name, path;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if ((a == "--layout" || a == "-o") && i + 1 < args.size()) {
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
    if (isam_open_read(param.c_str()) != 0)
        return cs_fail(param + ": cannot open the card file set: " + cs_isam_text());
    CardRecord card;
    int first = xtr_read_first(&card);
    isam_lock(0);
    int result = CS_OK;
    if (first != 0 && first != ERR_NOT_FOUND) {
        result = cs_fail(param + ": cannot read the first card: " + cs_isam_text());
    } else {
        int r = export_to(layout, param, path, &card, first == 0);
        const std::string where = path.empty() ? "standard output" : path;
        if (r == XTR_CANNOT_CREATE && !path.empty() && !xtr_is_set_file(param.c_str(), path.c_str()))
            result = cs_fail(where + ": cannot create: " + std::strerror(errno));
        else if (r == XTR_WRITE_FAILED)
            result = cs_fail(where + ": write failed: " + std::strerror(errno));
        else if (r == XTR_READ_FAILED)
            result = cs_fail(param + ": a read failed part way: " + cs_isam_text() +
                             (path.empty() ? "; the output is incomplete" : "; nothing kept"));
        else if (r != XTR_OK)
            result = CS_FAILED;
    }
    if (isam_close() != 0 && result == CS_OK)
        result = cs_fail(param + ": closing the set failed: " + cs_isam_text());
    return result;
}

// Form entry: fields with picture templates declared on the current window,
// shown at once, then edited in turn by form_read. The one public header of `forms`.
#pragma once

#include <cstdint>

// Check routine of a field: called with the field's value after an edit.
// 0 accepts the value. For a text field any other result asks for the field
// again with the cursor at that position counted from 1 (a position that is
// not an input position puts it on the first one); for a numeric field any
// non-zero result asks for the field again.
using FormCheck = int16_t (*)(const char* value);

constexpr int16_t FORM_MAX_FIELDS = 63;
constexpr int FORM_NUMBER_TEXT = 50;  // size of the text form_format_number builds

struct FormField {
  int16_t row;  // first character, in the current window's coordinates
  int16_t col;
  int16_t length;       // value length when declared; kept, not used afterwards
  char* value;          // caller's NUL-terminated buffer, edited in place; not owned
  const char* picture;  // caller's template or null (null: "x" over the value's length)
  const char* message;  // prompt shown on the message line while editing, or null
  int16_t help_value;   // kept with the field; no effect on editing
  FormCheck validate;   // check routine or null
  int16_t edit_color;   // attribute while being edited
  int16_t show_color;   // attribute at rest
};

struct Form {
  int16_t current;                    // number (from 1) of the field being edited
  int16_t count;                      // declared fields, 0..FORM_MAX_FIELDS
  int16_t window;                     // window of the last declaration, 0 when none was open
  FormField fields[FORM_MAX_FIELDS];  // field number n is fields[n - 1]
};

// The library's one form, filled by form_add_field and emptied by form_read.
extern Form form_main;
// Where field messages are shown (0, 0 at start); set with form_set_message_pos.
extern int16_t form_msg_row;
extern int16_t form_msg_col;
// 0 overwrite, 1 insert; toggled by Ins in text fields, kept for the whole run.
extern int16_t form_insert_mode;

// Declares a field and shows it. Literal picture positions are copied into
// value; a blank numeric value gets its "." and zero decimals. Colours of -1
// (color_current) take the current window's active/field colours (or the screen's).
// Returns 0, or -1 when the form already holds FORM_MAX_FIELDS fields.
int16_t form_add_field(int16_t row, int16_t col, char* value, const char* picture,
                       FormCheck validate, const char* message, int16_t help_value,
                       int16_t edit_color, int16_t show_color);
// form_add_field with no check routine, no message, help value 0, default colours.
int16_t form_add_plain_field(int16_t row, int16_t col, char* value, const char* picture);
// form_add_plain_field at the current window's cursor (or the screen cursor).
int16_t form_add_field_here(char* value, const char* picture);

// What a text field stores for the character c typed under the picture
// character p: c itself, upper-cased under "X" and "A" through the code page
// (a -> A, é -> É),
// or -1 when the position takes no such character (literals and "#" take none).
int form_typed_char(char p, int c);
// Whether a picture character is an input position ("X", "x", "A", "a", "9",
// "#"); every other character is a literal.
bool form_is_input(char p);
// Copies a text picture's literals into value over the positions that both
// have, as showing the field does.
void form_put_literals(char* value, const char* picture);

// Sets the message position; returns the previous one as row * 256 + col.
int16_t form_set_message_pos(int16_t row, int16_t col);

// Shows one field at (row, col) of window (0: the current window or the bare
// screen) in attr. Copies literals into value (text picture) or completes a
// blank numeric value as form_add_field describes.
void form_say(int16_t window, int16_t row, int16_t col, char* value, const char* picture,
              int16_t attr);

// Builds the shown text of a numeric value under a numeric picture into out
// (FORM_NUMBER_TEXT bytes; pictures longer than FORM_NUMBER_TEXT - 1 are cut).
// Returns 1 when every integer position of the picture was used, else 0.
int16_t form_format_number(char* out, const char* value, const char* picture);

// Runs the library's one form: edits the fields in turn, moving by the keys
// that end each edit. Returns 13 (Enter on the last field), 27 (Esc), or 0
// when no field was declared. Ctrl-X (KC_CTRL_X, returned) cancels: every
// value is put back as it was when the form began and shown so. The form is
// empty afterwards.
int16_t form_read();
// The same for a given form.
int16_t form_run(Form* form);

// Edits one field (text or numeric by its picture) with its check routine;
// returns the key that ended the edit.
int16_t form_edit_field(int16_t row, int16_t col, char* value, const char* picture,
                        int16_t edit_color, int16_t show_color, FormCheck check);

// The text editor; start is the position (from 1) to start at, or -1.
int16_t form_edit_text(int16_t row, int16_t col, char* value, const char* picture, int16_t attr,
                       int16_t start);
// The number editor for a picture that contains "#".
int16_t form_edit_number(int16_t row, int16_t col, char* value, const char* picture, int16_t attr);
// Edits the decimal places: decimals is the value text after its ".", shown
// from column col. Returns the key that ended the edit ("." included).
int16_t form_edit_decimals(int16_t row, int16_t col, char* decimals, int16_t attr);
// Formats value and writes it at (row, col) in attr; returns the full flag of
// form_format_number.
int16_t form_show_number(int16_t row, int16_t col, const char* value, const char* picture,
                         int16_t attr);

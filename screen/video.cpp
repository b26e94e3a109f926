// Colour schemes, box characters, the video state and the services that stand
// for video memory, the BIOS and the adapter equipment bits.
#include "display.h"
#include "screen_internal.h"

namespace {
// Holds the colour and box tables with the display settings, and passes cell copies, cursor moves
// and scrolls on to the back end that display() returns. vid_io_mode decides how vid_read and
// vid_write cut a run of cells into back-end calls. The scheme table that windows draw on is
// writable: scr_use_mono_colors writes over it and video_reset_state refills it from the constants
// here.
constexpr ColorScheme kColorSchemes[10] = {
    {0x0B, 0x0A, 0x0A, 0x0B, 0x0E, 0x0B}, {0x70, 0x1E, 0x1E, 0x1F, 0x70, 0x70},
    {0x47, 0x74, 0x74, 0x70, 0x4F, 0x74}, {0x1F, 0x0B, 0x0B, 0x0E, 0x1E, 0x71},
    {0x2F, 0x0A, 0x0A, 0x0E, 0x2F, 0x2F}, {0x0F, 0x0E, 0x0E, 0x0B, 0x30, 0x0F},
    {0x74, 0x0F, 0x0F, 0x04, 0x71, 0x4F}, {0x1B, 0x1F, 0x1F, 0x1B, 0x70, 0x1B},
    {0x70, 0x2F, 0x2F, 0x20, 0x70, 0x07}, {0x6F, 0x76, 0x76, 0x70, 0x60, 0x6F},
};
constexpr ColorScheme kMono = {0x0F, 0x07, 0x07, 0x01, 0x70, 0x0F};
}  // namespace

// win_create copies a scheme's attributes into the window record, so a change here reaches windows
// opened later and leaves open ones as they are.
ColorScheme scr_color_schemes[10] = {
    kColorSchemes[0], kColorSchemes[1], kColorSchemes[2], kColorSchemes[3], kColorSchemes[4],
    kColorSchemes[5], kColorSchemes[6], kColorSchemes[7], kColorSchemes[8], kColorSchemes[9],
};
const ColorScheme scr_mono_schemes[10] = {kMono, kMono, kMono, kMono, kMono,
                                          kMono, kMono, kMono, kMono, kMono};

// Indexed by the BOX_ constants, which match the style bits of the window flags: WF_STYLE_SINGLE
// gives 0x20 / 32 = 1, the second row.
const BoxStyle scr_box_styles[3] = {
    {186, 205, 201, 187, 200, 188, 204, 185, 202, 203, 206},
    {179, 196, 218, 191, 192, 217, 195, 180, 193, 194, 197},
    {179, 205, 213, 184, 212, 190, 198, 181, 207, 209, 216},
};

int16_t scr_color_active = 0x70;
int16_t scr_color_field = 0x07;
int16_t scr_color_text = 0x07;
int16_t scr_clear_attr = 0x07;

uint16_t vid_segment = 0xB800;
uint16_t vid_status_port = 0x3DA;
int16_t vid_io_mode = VIO_RETRACE;

// These values repeat the initialisers above, so a new default has to be changed in both places.
void video_reset_state() {
  for (int i = 0; i < 10; i++) scr_color_schemes[i] = kColorSchemes[i];
  scr_color_active = 0x70;
  scr_color_field = 0x07;
  scr_color_text = 0x07;
  scr_clear_attr = 0x07;
  vid_segment = 0xB800;
  vid_status_port = 0x3DA;
  vid_io_mode = VIO_RETRACE;
}

// Mode 2 hands the back end one cell per call, as the retrace wait moved one
// cell at a time; mode 1 one run.
void vid_read(int row, int col, Cell* cells, int count) {
  if (vid_io_mode == VIO_BLOCK) {
    display().read(row, col, cells, count);
  } else if (vid_io_mode == VIO_RETRACE) {
    // A run may pass the end of a row: row 2, column 79 gives 239, and the next cell, 240, is row
    // 3, column 0.
    int first = row * SCR_COLS + col;
    for (int i = 0; i < count; i++)
      display().read((first + i) / SCR_COLS, (first + i) % SCR_COLS, cells + i, 1);
  } else {
    terminal_error("Invalid Video I/O Mode (VC_VIO)");
  }
}

void vid_write(int row, int col, const Cell* cells, int count) {
  // An empty run makes no back-end call, but a bad mode still reaches the terminal error whatever
  // the count.
  if (count <= 0 && (vid_io_mode == VIO_BLOCK || vid_io_mode == VIO_RETRACE)) return;
  if (vid_io_mode == VIO_BLOCK) {
    display().write(row, col, cells, count);
  } else if (vid_io_mode == VIO_RETRACE) {
    int first = row * SCR_COLS + col;
    for (int i = 0; i < count; i++)
      display().write((first + i) / SCR_COLS, (first + i) % SCR_COLS, cells + i, 1);
  } else {
    terminal_error("Invalid Video I/O Mode (VC_VIO)");
  }
}

void scr_bios_goto(int row, int col) { display().set_cursor(row, col); }

void scr_bios_scroll_up(int top, int left, int bottom, int right, int lines, int attr) {
  display().scroll(top, left, bottom, right, lines, attr, false);
}

void scr_bios_scroll_down(int top, int left, int bottom, int right, int lines, int attr) {
  display().scroll(top, left, bottom, right, lines, attr, true);
}

int scr_detect_adapter() {
  // The mask leaves four values; when both bits are clear, bit 0 of the information byte decides
  // between -2 and -1.
  switch (display().equipment() & 0x30) {
    case 0x10:
    case 0x20:
      return 1;
    case 0x30:
      return 0;
    default:
      return (display().info_byte() & 1) ? -2 : -1;
  }
}

void scr_use_mono_colors() {
  for (int i = 0; i < 10; i++) scr_color_schemes[i] = scr_mono_schemes[i];
}

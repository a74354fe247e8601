/*
 * Turns a Picture into '#' and '.' text, a framed terminal drawing or a PNG, and reads the '#' and
 * '.' text back. The terminal drawing packs several pixels into each character through
 * braille_cell or half_block_cell, and append_utf8 encodes the results. For a PNG, png_bytes
 * paints a complete RGB buffer, then stream_png has libpng encode it into a string in memory.
 * write_png hands that string to an OutputFile, so encoding is over before the destination is
 * involved. Nothing is kept between calls.
 */
#include "frontend/outputs/render.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <vector>

#include "frontend/outputs/output_file.h"

namespace outputs {

namespace {

constexpr int kW = Picture::kWidth;
constexpr int kH = Picture::kHeight;

// Coordinates outside the picture count as dark, so a cell that hangs over an edge can be drawn
// without its own bounds checks.
bool lit_or_dark(const Picture& p, int x, int y) {
  return x >= 0 && x < kW && y >= 0 && y < kH && p.lit(x, y);
}

// Columns of text that `s` takes in a terminal: one per code point, which
// holds for the box-drawing and Latin text used in captions.
int text_columns(std::string_view s) {
  // Bytes of the form 10xxxxxx continue a code point and are not counted: the three bytes C2 B5 56
  // ("µV") make two columns.
  int n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace

// The leading byte tells the length and each later byte carries six bits: 0x2500 becomes E2 94 80.
// The value is not checked, so callers must pass a valid code point.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string render_text(const Picture& picture) {
  std::string out;
  out.reserve(static_cast<std::size_t>((kW + 1) * kH));
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) out += picture.lit(x, y) ? '#' : '.';
    out += '\n';
  }
  return out;
}

// The last line may lack its line end, but an extra blank line after a full picture is refused as
// one line too many. Empty text fails with "0 lines", and a carriage return before the line end
// makes the line too long.
board::Result<Picture> parse_text(std::string_view text) {
  Picture p;
  int y = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // Tested before the row is stored, since a row numbered kH would be written past the pixels.
    if (y == kH) {
      return board::Failure{"more than " + std::to_string(kH) + " lines"};
    }
    if (line.size() != static_cast<std::size_t>(kW)) {
      return board::Failure{"line " + std::to_string(y + 1) + " has " +
                            std::to_string(line.size()) + " characters, not " + std::to_string(kW)};
    }
    for (int x = 0; x < kW; ++x) {
      const char c = line[static_cast<std::size_t>(x)];
      if (c != '#' && c != '.') {
        return board::Failure{"line " + std::to_string(y + 1) + ", column " +
                              std::to_string(x + 1) + ": '" + std::string(1, c) +
                              "' is neither '#' nor '.'"};
      }
      // The text tells only lit from dark, so a lit pixel comes back as 1 whatever brightness it
      // had before render_text.
      p.px[static_cast<std::size_t>(y * kW + x)] = c == '#' ? 1 : 0;
    }
    ++y;
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  }
  if (y != kH) {
    return board::Failure{std::to_string(y) + " lines, not " + std::to_string(kH)};
  }
  return p;
}

// Compares only whether pixels are lit, so two different brightnesses count as equal. Equal
// pictures give an empty string, which callers can use as the test for a match.
std::string picture_diff(const Picture& expected, const Picture& actual) {
  int wrong = 0;
  std::string art;
  for (int y = 0; y < kH; ++y) {
    // A rule goes above every eighth row, and its "+" lines up with the "|" that follows the row
    // number.
    if (y % 8 == 0) art += "   +" + std::string(kW, '-') + "\n";
    char label[8];
    std::snprintf(label, sizeof label, "%2d |", y);
    art += label;
    for (int x = 0; x < kW; ++x) {
      const bool is = actual.lit(x, y), should = expected.lit(x, y);
      if (is != should) ++wrong;
      art += is == should ? (is ? '#' : '.') : (should ? 'X' : 'o');
    }
    art += '\n';
  }
  if (wrong == 0) return {};
  return std::to_string(wrong) +
         " pixels differ ('X' should be lit, 'o' should be dark; pages marked):\n" + art;
}

// Each cell covers two columns and four rows of pixels, and each lit pixel sets its dot's bit
// above 0x2800. With only the top left and bottom right pixels lit, the bits are 0x01 and 0x80,
// giving 0x2881.
char32_t braille_cell(const Picture& picture, int col, int row) {
  // Unicode braille dot numbering: dots 1-3 down the left column, 4-6 down
  // the right, then 7 and 8 below them.
  static constexpr struct {
    int dx, dy;
    char32_t bit;
  } kDots[8] = {{0, 0, 0x01}, {0, 1, 0x02}, {0, 2, 0x04}, {1, 0, 0x08},
                {1, 1, 0x10}, {1, 2, 0x20}, {0, 3, 0x40}, {1, 3, 0x80}};
  char32_t bits = 0;
  for (const auto& d : kDots) {
    if (lit_or_dark(picture, 2 * col + d.dx, 4 * row + d.dy)) bits |= d.bit;
  }
  return 0x2800 + bits;
}

// One cell is one pixel wide and two high: full block, upper half, lower half or a space.
char32_t half_block_cell(const Picture& picture, int col, int row) {
  const bool top = lit_or_dark(picture, col, 2 * row);
  const bool bottom = lit_or_dark(picture, col, 2 * row + 1);
  if (top && bottom) return 0x2588;
  if (top) return 0x2580;
  if (bottom) return 0x2584;
  return U' ';
}

std::string render_framed(const Picture& picture, TermGlyphs glyphs, std::string_view caption) {
  const bool braille = glyphs == TermGlyphs::kBraille;
  const int cols = braille ? kW / 2 : kW;
  const int rows = braille ? kH / 4 : kH / 2;

  std::string out;
  // Top edge with the caption set in after two rules.
  append_utf8(out, 0x250C);
  int used = 0;
  // The 4 covers the rule before the caption, a space on each side and at least one rule after it.
  // A caption of 10 columns thus needs 14 and uses 13, the loop below drawing the rest. One that
  // does not fit is left out, not cut.
  if (!caption.empty() && text_columns(caption) + 4 <= cols) {
    append_utf8(out, 0x2500);
    out += ' ';
    out += caption;
    out += ' ';
    used = text_columns(caption) + 3;
  }
  for (int i = used; i < cols; ++i) append_utf8(out, 0x2500);
  append_utf8(out, 0x2510);
  out += '\n';

  for (int r = 0; r < rows; ++r) {
    append_utf8(out, 0x2502);
    for (int c = 0; c < cols; ++c) {
      append_utf8(out, braille ? braille_cell(picture, c, r) : half_block_cell(picture, c, r));
    }
    append_utf8(out, 0x2502);
    out += '\n';
  }

  append_utf8(out, 0x2514);
  for (int i = 0; i < cols; ++i) append_utf8(out, 0x2500);
  append_utf8(out, 0x2518);
  out += '\n';
  return out;
}

Rgb glass_colour() {
  return {8, 10, 14};
}

Rgb oled_colour(std::uint8_t v) {
  if (v == 0) return glass_colour();
  // A lit pixel of a blue-white panel; even the lowest contrast setting
  // still glows clearly, so brightness starts at 30 %.
  constexpr Rgb kFull{170, 230, 255};
  const Rgb g = glass_colour();
  // Level 255 gives the full colour and level 1 a factor of about 0.303, so its red is 8 + 162 *
  // 0.303, rounded to 57. The step from 0 to 1 is therefore a jump, not a fade.
  const double f = 0.3 + 0.7 * (v / 255.0);
  auto mix = [f](unsigned char lo, unsigned char hi) {
    return static_cast<unsigned char>(std::lround(lo + (hi - lo) * f));
  };
  return {mix(g.r, kFull.r), mix(g.g, kFull.g), mix(g.b, kFull.b)};
}

namespace {

// Frees libpng's structures on each way out of png_bytes, including when the info structure could
// not be made. It lives in the caller of stream_png, so a longjmp does not skip its destructor.
struct PngWriter {
  std::string* bytes = nullptr;  // where the encoded file goes
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngWriter() {
    if (png != nullptr) png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
  }
};

void append_bytes(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))
      ->append(reinterpret_cast<const char*>(data), length);
}
// Needed although it does nothing: given a null flush function, libpng falls back on its own,
// which takes the io pointer for a FILE*, and here it is a string.
void no_flush(png_structp /*png*/) {}

// libpng reports errors by longjmp: this function holds nothing with a
// destructor, nor anything the jump could leave half-made.
bool stream_png(PngWriter& w, png_uint_32 width, png_uint_32 height, png_bytep* rows,
                png_textp text, int text_count) {
  // Set before the first call that may fail. An error in a later call comes back here with a
  // nonzero value and ends in false.
  if (setjmp(png_jmpbuf(w.png))) return false;
  png_set_write_fn(w.png, w.bytes, &append_bytes, &no_flush);
  png_set_IHDR(w.png, w.info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // The text must be attached before png_write_info, which writes it ahead of the image;
  // png_write_end gets no info and so adds none.
  if (text_count > 0) png_set_text(w.png, w.info, text, text_count);
  png_write_info(w.png, w.info);
  png_write_image(w.png, rows);
  png_write_end(w.png, nullptr);
  return true;
}

}  // namespace

board::Result<std::string> png_bytes(const Picture& picture, const PngStyle& style,
                                     const std::vector<PngText>& text) {
  auto fail = [](std::string why) { return board::Failure{std::move(why)}; };
  if (style.scale < 1 || style.scale > 64 || style.border < 0 || style.border > 1024) {
    return fail("unsupported PNG style");
  }
  // libpng would only warn about a bad keyword and drop the chunk.
  for (const PngText& t : text) {
    // The cast matters where char is signed: a byte such as 0xE9 would otherwise be negative and
    // fail both ranges. Bytes 0x7F to 0xA0 are refused.
    const bool printable = std::all_of(t.keyword.begin(), t.keyword.end(), [](char c) {
      const auto u = static_cast<unsigned char>(c);
      return (u >= 0x20 && u <= 0x7E) || u >= 0xA1;
    });
    if (t.keyword.empty() || t.keyword.size() > 79 || !printable || t.keyword.front() == ' ' ||
        t.keyword.back() == ' ' || t.keyword.find("  ") != std::string::npos ||
        t.text.find('\0') != std::string::npos) {
      return fail("'" + t.keyword + "' is not a PNG text keyword");
    }
  }
  const int width = kW * style.scale + 2 * style.border;
  const int height = kH * style.scale + 2 * style.border;
  // From scale 3 up, the last row and column of each pixel's square stay glass, so lit pixels show
  // as separate dots. At scale 1 a gap would leave nothing to paint.
  const int gap = style.scale >= 3 ? 1 : 0;

  // Build the whole image first; libpng then only streams rows.
  std::vector<unsigned char> rgb(static_cast<std::size_t>(width) * height * 3);
  const Rgb glass = glass_colour();
  for (std::size_t i = 0; i < rgb.size(); i += 3) {
    rgb[i] = glass.r;
    rgb[i + 1] = glass.g;
    rgb[i + 2] = glass.b;
  }
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      const std::uint8_t v = picture.at(x, y);
      if (v == 0) continue;
      const Rgb c = oled_colour(v);
      for (int dy = 0; dy < style.scale - gap; ++dy) {
        for (int dx = 0; dx < style.scale - gap; ++dx) {
          // With scale 4 and border 8, the pixel at x 2, y 1 fills columns 16 to 18 and rows 12 to
          // 14, leaving column 19 and row 15 as the gap.
          const std::size_t px = static_cast<std::size_t>(style.border + y * style.scale + dy) *
                                     static_cast<std::size_t>(width) +
                                 static_cast<std::size_t>(style.border + x * style.scale + dx);
          rgb[px * 3] = c.r;
          rgb[px * 3 + 1] = c.g;
          rgb[px * 3 + 2] = c.b;
        }
      }
    }
  }

  std::string bytes;
  PngWriter w;
  w.bytes = &bytes;
  // Null error handlers leave libpng's defaults, which jump to the point that stream_png sets.
  w.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (w.png == nullptr) return fail("libpng: out of memory");
  w.info = png_create_info_struct(w.png);
  if (w.info == nullptr) return fail("libpng: out of memory");
  // The chunks borrow their pointers from text, which must stay unchanged until stream_png
  // returns. The casts are there because libpng's fields are not const.
  std::vector<png_text> chunks(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    chunks[i].compression = PNG_TEXT_COMPRESSION_NONE;
    chunks[i].key = const_cast<png_charp>(text[i].keyword.c_str());
    chunks[i].text = const_cast<png_charp>(text[i].text.c_str());
    chunks[i].text_length = text[i].text.size();
  }
  std::vector<png_bytep> rows(static_cast<std::size_t>(height));
  for (int y = 0; y < height; ++y) {
    rows[static_cast<std::size_t>(y)] = rgb.data() + static_cast<std::size_t>(y) * width * 3;
  }
  if (!stream_png(w, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), rows.data(),
                  chunks.data(), static_cast<int>(chunks.size()))) {
    return fail("PNG encoding failed");
  }
  return bytes;
}

board::Status write_png(const Picture& picture, const std::string& path, const PngStyle& style,
                        const std::vector<PngText>& text) {
  // Encoding comes first, so a bad style or keyword fails before a temporary file is made or a
  // device is opened.
  const board::Result<std::string> bytes = png_bytes(picture, style, text);
  if (!bytes) return board::Failure{bytes.error()};
  OutputFile out(path);
  if (!out.ok()) return board::Failure{out.error()};
  out.stream().write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
  // The stream is not tested after the write, because commit() also returns false when a write
  // failed.
  if (!out.commit()) return board::Failure{out.error()};
  return board::ok();
}

}  // namespace outputs

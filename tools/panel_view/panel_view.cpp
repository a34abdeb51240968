/*
 * Turns panel pictures and text into RGB images held in memory. Composing paints the background
 * over the whole image first, then draws the front and back panels into their own rectangles, so
 * the margins are whatever the panels leave uncovered. A text strip decodes UTF-8 one code point
 * at a time, looks up each glyph and sets its pixels. Images of equal width can then be joined
 * vertically. The drawing helpers write straight into the pixel vector, so it must be sized before
 * they are called.
 */
#include "tools/panel_view/panel_view.h"

#include "tools/panel_view/panel_view_font.h"

#include <algorithm>

namespace {

// The board behind both panels and the gaps between their pixels.
constexpr uint8_t kBackground[3] = {0x1c, 0x1c, 0x1c};
constexpr uint8_t kFrontBoard[3] = {0x0a, 0x0a, 0x0a};
constexpr uint8_t kFrontUnlit[3] = {0x1e, 0x1e, 0x1e};
constexpr uint8_t kBackGap[3] = {0x00, 0x00, 0x00};
constexpr uint8_t kText[3] = {0xd0, 0xd0, 0xd0};

constexpr uint32_t kFrontX = PANEL_VIEW_MARGIN;
// Centres the shorter front panel vertically: (352 - 16 * 8) / 2 = 112.
constexpr uint32_t kFrontY = (PANEL_VIEW_HEIGHT - PANEL_VIEW_FRONT_HEIGHT * PANEL_VIEW_FRONT_CELL) / 2;
constexpr uint32_t kBackX = PANEL_VIEW_MARGIN * 2 + PANEL_VIEW_FRONT_WIDTH * PANEL_VIEW_FRONT_CELL;
constexpr uint32_t kBackY = PANEL_VIEW_MARGIN;

// Which pixels of an 8-pixel LED cell the dot covers: a disc of diameter 6 centred in the cell.
constexpr bool led_dot(uint32_t x, uint32_t y) {
    // Doubling keeps the half-pixel centre in whole numbers, so the radius 3 becomes 6 and its
    // square 36. Pixel (1, 2) gives 25 + 9 = 34 and is covered; (1, 1) gives 50 and is not.
    int dx = 2 * int(x) - 7, dy = 2 * int(y) - 7; // twice the distance from the centre (3.5, 3.5)
    return dx * dx + dy * dy <= 36;
}

// There is no bounds check: x and y must lie inside the image, or the write lands in another row
// or past the vector.
void put(PanelViewImage& img, uint32_t x, uint32_t y, const uint8_t* rgb) {
    std::copy(rgb, rgb + 3, img.pixels.begin() + ((size_t)y * img.width + x) * 3);
}

void fill(PanelViewImage& img, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, const uint8_t* rgb) {
    for(uint32_t y = y0; y < y0 + h; y++)
        for(uint32_t x = x0; x < x0 + w; x++) put(img, x, y, rgb);
}

// The byte count is checked as well as the dimensions, because the draw functions index the pixels
// without further checks.
bool fits(const PanelPicture& p, uint32_t w, uint32_t h, uint32_t channels) {
    return p.width == w && p.height == h && p.channels == channels && p.pixels.size() == (size_t)w * h * channels;
}

// An LED is lit when any of its colours is: unlit ones show the faint dot of the bare LED.
void draw_front(PanelViewImage& img, const PanelPicture& front) {
    bool ok = fits(front, PANEL_VIEW_FRONT_WIDTH, PANEL_VIEW_FRONT_HEIGHT, 3);
    constexpr uint32_t cell = PANEL_VIEW_FRONT_CELL;
    fill(img, kFrontX, kFrontY, PANEL_VIEW_FRONT_WIDTH * cell, PANEL_VIEW_FRONT_HEIGHT * cell, kFrontBoard);
    for(uint32_t py = 0; py < PANEL_VIEW_FRONT_HEIGHT; py++)
        for(uint32_t px = 0; px < PANEL_VIEW_FRONT_WIDTH; px++) {
            const uint8_t* c = ok ? &front.pixels[((size_t)py * PANEL_VIEW_FRONT_WIDTH + px) * 3] : kFrontUnlit;
            // Black shares the unlit colour with a rejected picture, so both look like a panel
            // that is off.
            if(c[0] == 0 && c[1] == 0 && c[2] == 0) c = kFrontUnlit;
            for(uint32_t y = 0; y < cell; y++)
                for(uint32_t x = 0; x < cell; x++)
                    if(led_dot(x, y)) put(img, kFrontX + px * cell + x, kFrontY + py * cell + y, c);
        }
}

// Each OLED pixel lit over all but the last row and column of its cell: the thin dark grid.
void draw_back(PanelViewImage& img, const PanelPicture& back) {
    bool ok = fits(back, PANEL_VIEW_BACK_WIDTH, PANEL_VIEW_BACK_HEIGHT, 1);
    constexpr uint32_t cell = PANEL_VIEW_BACK_CELL;
    fill(img, kBackX, kBackY, PANEL_VIEW_BACK_WIDTH * cell, PANEL_VIEW_BACK_HEIGHT * cell, kBackGap);
    for(uint32_t py = 0; py < PANEL_VIEW_BACK_HEIGHT; py++)
        for(uint32_t px = 0; px < PANEL_VIEW_BACK_WIDTH; px++) {
            uint8_t v = ok ? back.pixels[(size_t)py * PANEL_VIEW_BACK_WIDTH + px] : 0;
            const uint8_t grey[3] = {v, v, v};
            fill(img, kBackX + px * cell, kBackY + py * cell, cell - 1, cell - 1, grey);
        }
}

// The next code point of UTF-8 text; a malformed byte counts as one unknown character.
uint32_t next_code(const std::string& s, size_t& i) {
    uint8_t b = uint8_t(s[i++]);
    if(b < 0x80) return b;
    int extra = (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : -1;
    if(extra < 0) return 0xFFFD;
    // Keeps the payload bits of the lead byte. For C3 A9, extra is 1 and the mask 0x1F, leaving 3;
    // the next byte makes it (3 << 6) | 0x29 = 0xE9.
    uint32_t code = b & (0x3F >> extra);
    for(int k = 0; k < extra; k++) {
        // The byte that breaks a sequence is not consumed, so it is decoded afresh: E2 41 yields
        // 0xFFFD, then 'A'.
        if(i >= s.size() || (uint8_t(s[i]) & 0xC0) != 0x80) return 0xFFFD;
        code = (code << 6) | (uint8_t(s[i++]) & 0x3F);
    }
    return code;
}

const PanelViewGlyph* glyph(uint32_t code) {
    const PanelViewGlyph* end = panel_view_glyphs + panel_view_glyph_count;
    // The binary search relies on the table being sorted by code.
    const PanelViewGlyph* g =
        std::lower_bound(panel_view_glyphs, end, code, [](const PanelViewGlyph& a, uint32_t c) { return a.code < c; });
    if(g != end && g->code == code) return g;
    // The test for '?' stops the recursion when the font lacks that glyph too; callers must then
    // handle null.
    return code == '?' ? nullptr : glyph('?');
}

} // namespace

PanelViewImage panel_view_compose(const PanelPicture& front, const PanelPicture& back) {
    PanelViewImage img;
    img.width = PANEL_VIEW_WIDTH;
    img.height = PANEL_VIEW_HEIGHT;
    img.pixels.resize((size_t)img.width * img.height * 3);
    fill(img, 0, 0, img.width, img.height, kBackground);
    draw_front(img, front);
    draw_back(img, back);
    return img;
}

PanelViewImage panel_view_text_strip(const std::string& text, uint32_t width) {
    PanelViewImage img;
    img.width = width;
    img.height = PANEL_VIEW_TEXT_HEIGHT;
    img.pixels.resize((size_t)img.width * img.height * 3);
    fill(img, 0, 0, img.width, img.height, kBackground);
    uint32_t x = PANEL_VIEW_MARGIN, y = (PANEL_VIEW_TEXT_HEIGHT - PANEL_VIEW_GLYPH_HEIGHT) / 2;
    // Only whole glyphs are drawn: at width 40 they start at 16, 22, 28 and 34, and the last ends
    // exactly at the edge. next_code advances i.
    for(size_t i = 0; i < text.size() && x + PANEL_VIEW_GLYPH_WIDTH <= width;) {
        const PanelViewGlyph* g = glyph(next_code(text, i));
        // A null glyph draws nothing but still takes up its width.
        for(uint32_t r = 0; g && r < PANEL_VIEW_GLYPH_HEIGHT; r++)
            for(uint32_t c = 0; c < PANEL_VIEW_GLYPH_WIDTH; c++)
                if(g->rows[r] & (0x80 >> c)) put(img, x + c, y + r, kText);
        x += PANEL_VIEW_GLYPH_WIDTH;
    }
    return img;
}

PanelViewImage panel_view_stack(const PanelViewImage& top, const PanelViewImage& bottom) {
    PanelViewImage img = top;
    // Appending bytes works only when rows have equal length; otherwise the result is top alone.
    if(bottom.width != top.width) return img;
    img.height += bottom.height;
    img.pixels.insert(img.pixels.end(), bottom.pixels.begin(), bottom.pixels.end());
    return img;
}

#pragma once

// The three scripts the back end runs in the drawing page. Every value put
// into a script is written as a JavaScript literal that cannot end the call
// early: numbers in plain decimal, texts as ASCII-only JSON strings.

#include <string>
#include <string_view>

namespace vostrel {

inline constexpr const char* CLEAR_STROKES_SCRIPT =
    "if(window.__clearAllStrokes) window.__clearAllStrokes();";

// A 64-bit number in the shortest decimal digits that read back as the same
// value, positional (no exponent), no ".0" when whole: 3.0 → "3", 5.5 →
// "5.5", 1e21 → "1000000000000000000000". Non-finite values become NaN,
// Infinity or -Infinity.
std::string script_number(double value);

// "if(window.__setColor) window.__setColor(<colour as a JSON string>);"
std::string set_color_script(std::string_view color);

// "if(window.__updateSettings) window.__updateSettings(<size>, <lifetime>, <true|false>);"
std::string update_settings_script(double brush_size, double stroke_lifetime, bool auto_fade);

}  // namespace vostrel

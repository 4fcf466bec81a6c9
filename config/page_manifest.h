#pragma once

// The files that the built pages must consist of. The build of the page-file
// table fails unless the pages folder holds exactly these.

#include <string>
#include <vector>

#include "platform/result.h"

namespace vostrel {

// Checks the keys ("/index.html", …) of a built pages folder: the two pages,
// the cursor image, two more SVG images at the root, the control-bar,
// drawing and shared scripts, the stylesheet and the seven Inter font
// files, and nothing else. The error lists what is missing or extra.
Status check_page_keys(const std::vector<std::string>& keys);

}  // namespace vostrel

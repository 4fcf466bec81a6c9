/*
 * Tests the fixed app description and the helpers around it: make_app_config gives identity and
 * two window records, make_package_info parses its version with parse_semver, parse_absolute_url
 * reads URLs, and context_thread_main bundles config, grants, icon and page files into one
 * AppContext. The page side is checked by check_page_keys, which accepts exactly the shipped set
 * of page file keys, and page_content_type, which maps a key's extension to a MIME type.
 */
#include <gtest/gtest.h>

#include "config/app_context.h"
#include "config/default_icon.h"
#include "config/page_manifest.h"
#include "platform/page_files.h"

namespace vostrel {
namespace {

TEST(AppConfig, HoldsTheProductIdentity) {
  AppConfig config = make_app_config();
  EXPECT_EQ(config.product_name, "Vostrel");
  EXPECT_EQ(config.version, "0.1.0");
  EXPECT_EQ(config.identifier, "com.kardomine.vostrel");
  EXPECT_EQ(config.frontend_dist, "../dist");
  // No content security policy is set: the optional must stay empty.
  EXPECT_FALSE(config.content_security_policy.has_value());
  EXPECT_EQ(config.bundle_icons,
            (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                      "icons/icon.icns", "icons/icon.ico"}));
  EXPECT_EQ(config.dev_url.scheme, "http");
  EXPECT_EQ(config.dev_url.host, "localhost");
}

TEST(AppConfig, DescribesTheTwoWindowsInCreationOrder) {
  AppConfig config = make_app_config();
  // Asserted first so that reading windows[0] and windows[1] below cannot go out of range.
  ASSERT_EQ(config.windows.size(), 2u);
  const WindowRecord& main = config.windows[0];
  const WindowRecord& drawing = config.windows[1];

  // Row holds a reference to a record, which is safe here because main and drawing outlive the
  // loop.
  struct Row {
    const WindowRecord& record;
    std::string label, url, title;
    double width, height;
    bool center, always_on_top;
  };
  for (const Row& row :
       {Row{main, "main", "index.html", "Vostrel", 600.0, 60.0, true, true},
        Row{drawing, "drawing-overlay", "drawing.html", "Drawing Overlay", 1920.0, 1080.0, false, false}}) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(row.record.label, row.label);
    EXPECT_EQ(row.record.url, row.url);
    EXPECT_EQ(row.record.title, row.title);
    EXPECT_EQ(row.record.width, row.width);
    EXPECT_EQ(row.record.height, row.height);
    EXPECT_EQ(row.record.center, row.center);
    EXPECT_EQ(row.record.always_on_top, row.always_on_top);
    // The same for both: hidden, unfocused, transparent, bare, fixed, no taskbar button.
    EXPECT_FALSE(row.record.visible);
    EXPECT_FALSE(row.record.focus);
    EXPECT_TRUE(row.record.transparent);
    EXPECT_FALSE(row.record.decorations);
    EXPECT_FALSE(row.record.shadow);
    EXPECT_FALSE(row.record.resizable);
    EXPECT_TRUE(row.record.skip_taskbar);
  }
  // The main window's title must equal the product name, so changing one means changing the other.
  EXPECT_EQ(main.title, config.product_name);
  // Only the drawing layer waits for its page to paint when shown again: it
  // would show the strokes it had when hidden.
  EXPECT_TRUE(drawing.reveal_when_painted);
  EXPECT_FALSE(main.reveal_when_painted);
}

TEST(AppConfig, PackageInformationCarriesTheParsedVersion) {
  PackageInfo info = make_package_info(make_app_config());
  EXPECT_EQ(info.name, "Vostrel");
  // The config's version text "0.1.0" comes back parsed as SemVer{0, 1, 0}.
  EXPECT_EQ(info.version, (SemVer{0, 1, 0}));
  EXPECT_EQ(info.authors, "you");
  EXPECT_EQ(info.package_name, "vostrel");
  EXPECT_FALSE(info.description.empty());
}

TEST(AppConfig, ParsesOnlyPlainSemanticVersions) {
  struct Case {
    const char* text;
    bool ok;
    SemVer version;
  };
  // Only three dot-separated decimal numbers pass: two or four parts, an empty part, a leading
  // zero as in "01", letters or a "-beta" suffix are all refused.
  for (const Case& c :
       {Case{"0.1.0", true, {0, 1, 0}}, Case{"12.34.56", true, {12, 34, 56}}, Case{"1.2", false, {}},
        Case{"1.2.3.4", false, {}}, Case{"01.2.3", false, {}}, Case{"1..3", false, {}},
        Case{"a.b.c", false, {}}, Case{"", false, {}}, Case{"1.2.3-beta", false, {}}}) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_semver(c.text);
    // Asserted so that *parsed is only read when parsing succeeded.
    ASSERT_EQ(parsed.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*parsed, c.version);
    }
  }
}

TEST(AppConfig, ParsesAbsoluteUrls) {
  auto url = parse_absolute_url("HTTP://localhost:1420/app");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(*url, (AbsoluteUrl{"http", "localhost", 1420, "/app"}));
  // A URL with no path gets "/" as its path.
  EXPECT_EQ(parse_absolute_url("vostrel://localhost")->path, "/");
  // Refused: no scheme, an empty scheme, an empty host, port 99999 (above 65535), a non-numeric
  // port and a scheme starting with a digit.
  for (const char* bad :
       {"localhost:1420", "://x", "http://", "http://host:99999/", "http://host:x/", "1http://a"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_absolute_url(bad).ok());
  }
}

TEST(AppContext, BundlesConfigurationIconGrantsAndPageFiles) {
  // A page store with no files, enough to check that the context keeps the object it was given.
  class NoFiles final : public PageFiles {
   public:
    std::optional<std::vector<uint8_t>> lookup(std::string_view) const override { return std::nullopt; }
    std::span<const StoredPageFile> entries() const override { return {}; }
  };
  auto files = std::make_unique<NoFiles>();
  // The raw pointer is taken before the move, so the test can check that the context holds this
  // same object.
  const PageFiles* raw = files.get();
  AppContext context = context_thread_main(std::move(files));
  EXPECT_EQ(context.page_files.get(), raw);
  EXPECT_EQ(context.config.identifier, "com.kardomine.vostrel");
  EXPECT_EQ(context.package_info.version, (SemVer{0, 1, 0}));
  EXPECT_TRUE(context.grants.allows("plugin:store|load", "main", kAppOrigin));
  EXPECT_EQ(context.default_window_icon.width, 32u);
}

TEST(DefaultWindowIcon, IsA32By32RgbaImageWithTransparentCorners) {
  RgbaImage icon = default_window_icon();
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  // 32 × 32 pixels × 4 bytes (RGBA) gives 4096 bytes.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  // Pixels are stored row by row with alpha as the fourth byte, so (31, 31) reads byte
  // (31·32+31)·4+3 = 4095, the last one.
  auto alpha = [&](uint32_t x, uint32_t y) { return icon.rgba[(y * 32 + x) * 4 + 3]; };
  EXPECT_EQ(alpha(0, 0), 0);
  EXPECT_EQ(alpha(31, 31), 0);
  // The middle of the left edge lies on the red body of the icon.
  const uint8_t* px = &icon.rgba[(16 * 32 + 3) * 4];
  EXPECT_EQ(px[3], 255);
  EXPECT_GT(px[0], 200);
  EXPECT_LT(px[1], 120);
}

// The accepted key set: two pages, three root SVGs, three scripts, one stylesheet and seven fonts.
// The cases below change entries by index: 1 is the drawing page, 3 a root SVG, 5 the main script
// and the last a font.
std::vector<std::string> shipped_keys() {
  return {"/index.html",
          "/drawing.html",
          "/pencil.svg",
          "/vite.svg",
          "/tauri.svg",
          "/assets/main-DT_6xJuW.js",
          "/assets/drawing-DLrQpadC.js",
          "/assets/event-Ce88tRkL.js",
          "/assets/main-Tz5d1fvn.css",
          "/assets/inter-cyrillic-ext-wght-normal-BOeWTOD4.woff2",
          "/assets/inter-cyrillic-wght-normal-DqGufNeO.woff2",
          "/assets/inter-greek-ext-wght-normal-DlzME5K_.woff2",
          "/assets/inter-greek-wght-normal-CkhJZR-_.woff2",
          "/assets/inter-vietnamese-wght-normal-CBcvBZtf.woff2",
          "/assets/inter-latin-ext-wght-normal-DO1Apj_S.woff2",
          "/assets/inter-latin-wght-normal-Dx4kXJAl.woff2"};
}

TEST(PageManifest, AcceptsTheSixteenShippedFiles) {
  EXPECT_TRUE(check_page_keys(shipped_keys()).ok());
}

TEST(PageManifest, RefusesMissingExtraOrMisplacedFiles) {
  struct Case {
    const char* what;
    std::function<void(std::vector<std::string>&)> change;
    const char* mentions;
  };
  // Each case changes a copy of the shipped keys and expects the error to name the key or pattern
  // at fault; an eighth font gives "found 8", so exactly seven fonts are accepted.
  const Case cases[] = {
      {"no drawing page", [](auto& k) { k.erase(k.begin() + 1); }, "/drawing.html"},
      {"a font missing", [](auto& k) { k.pop_back(); }, "woff2"},
      {"an extra file", [](auto& k) { k.push_back("/assets/extra-1234.js"); },
       "unexpected file /assets/extra-1234.js"},
      {"a third root logo", [](auto& k) { k.push_back("/other.svg"); }, "/*.svg"},
      {"a logo in a folder", [](auto& k) { k[3] = "/assets/vite.svg"; }, "/*.svg"},
      {"a script in a subfolder", [](auto& k) { k[5] = "/assets/x/main-DT_6xJuW.js"; }, "/assets/main-*.js"},
      {"an eighth font", [](auto& k) { k.push_back("/assets/inter-extra-wght-normal-AAAA.woff2"); },
       "found 8"},
      {"upper-case page", [](auto& k) { k[0] = "/INDEX.html"; }, "/index.html"},
      {"nothing at all", [](auto& k) { k.clear(); }, "/index.html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts again from the full list, so its change is not added to the previous one.
    auto keys = shipped_keys();
    c.change(keys);
    Status status = check_page_keys(keys);
    // Asserted so that error() is only read on a failed status.
    ASSERT_FALSE(status.ok());
    EXPECT_NE(status.error().find(c.mentions), std::string::npos) << status.error();
  }
}

TEST(PageContentType, FollowsTheExtension) {
  struct Case {
    const char* key;
    const char* type;
  };
  // Only the last extension counts, so ".js.map.bin" falls back to application/octet-stream, as do
  // "/assets/.js" and a key with no extension.
  for (const Case& c :
       {Case{"/index.html", "text/html"}, Case{"/assets/main-x.js", "text/javascript"},
        Case{"/assets/main-x.css", "text/css"}, Case{"/pencil.svg", "image/svg+xml"},
        Case{"/assets/inter-latin-wght-normal-x.woff2", "font/woff2"},
        Case{"/assets/x.js.map.bin", "application/octet-stream"},
        Case{"/assets/.js", "application/octet-stream"}, Case{"/noext", "application/octet-stream"}}) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(page_content_type(c.key), c.type);
  }
}

}  // namespace
}  // namespace vostrel

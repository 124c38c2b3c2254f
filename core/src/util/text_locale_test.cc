#include "util/text_locale.h"

#include <gtest/gtest.h>

#include <cwctype>
#include <vector>

#include "util/text.h"

namespace util {
namespace {

// Whether `loc` lowers Ä as every system's UTF-8 tables do.
bool folds_non_ascii(locale_t loc) {
  return loc != nullptr && towlower_l(L'\u00C4', loc) == L'\u00E4' &&
         towlower_l(L'\u0394', loc) == L'\u03B4';
}

// The names are tried in order until one is a UTF-8 locale: a system
// without the first (macOS before 15 has no "C.UTF-8") still folds.
TEST(TextLocale, FallsBackAlongTheListToAUtf8Locale) {
  struct Case {
    std::vector<const char*> names;
    bool folds;
  };
  const Case cases[] = {
      {{"C.UTF-8"}, true},
      {{"xx_NOWHERE.UTF-8", "C.UTF-8"}, true},
      {{"xx_NOWHERE.UTF-8", "yy_NONE", "C.UTF-8"}, true},
      {{"C", "C.UTF-8"}, true},  // accepted, but not UTF-8: skipped
      {{"xx_NOWHERE.UTF-8"}, false},
      {{"C", "POSIX"}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    locale_t loc = open_utf8_ctype(c.names);
    EXPECT_EQ(folds_non_ascii(loc), c.folds) << c.names.size() << " names, first "
                                             << (c.names.empty() ? "-" : c.names[0]);
    if (c.folds) {
      EXPECT_NE(loc, nullptr);
    }
    if (loc != nullptr) freelocale(loc);
  }
}

TEST(TextLocale, TheProcessLocaleFoldsNonAscii) {
  EXPECT_TRUE(folds_non_ascii(utf8_ctype()));
  EXPECT_EQ(to_lower("ÄRGER ΔΕΛΤΑ"), "ärger δελτα");
}

}  // namespace
}  // namespace util

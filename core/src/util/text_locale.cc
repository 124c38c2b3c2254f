#include "util/text_locale.h"

#include <langinfo.h>

#include "kestrel_platform.h"
// macOS and FreeBSD declare newlocale's companions (nl_langinfo_l) here.
#if KESTREL_HAVE_XLOCALE_H
#include <xlocale.h>
#endif

#include <string_view>

namespace util {

locale_t open_utf8_ctype(std::span<const char* const> names) {
  for (const char* name : names) {
    locale_t loc = newlocale(LC_CTYPE_MASK, name, nullptr);
    if (loc == nullptr) continue;
    // Some systems accept an unknown name as the plain C locale; only a
    // UTF-8 codeset has the wide-character tables we need.
    const std::string_view codeset = nl_langinfo_l(CODESET, loc);
    if (codeset == "UTF-8" || codeset == "utf8") return loc;
    freelocale(loc);
  }
  return nullptr;
}

locale_t utf8_ctype() {
  static const locale_t loc = open_utf8_ctype(kUtf8LocaleNames);
  return loc;
}

}  // namespace util

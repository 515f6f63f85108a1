// The window's page as the server hands it out: its first view already chosen, shown and written
// in the customer's language, so that the browser's first paint is the window's final look and
// nothing waits for the script or the catalogue. The script takes over from there and writes
// the same texts from the same catalogue (web/i18n.json), so taking over changes nothing that
// can be seen.
//
// Everything here is a pure function of its arguments; any thread may call it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

#include "ui/state.hpp"

namespace corvane::ui {

// The window's texts in every language, as the catalogue holds them: one JSON object whose
// members are languages, each an object of keys and texts.
class Catalogue {
 public:
  Catalogue() = default;
  // The catalogue in `json`; an empty one when it is not an object of objects. Members that are
  // not texts are passed over.
  static Catalogue Parse(std::string_view json);

  bool empty() const { return texts_.empty(); }
  // The catalogue's languages are the window's languages: the picker offers these, in the
  // order of their codes, and a language outside them is never shown.
  bool Has(std::string_view lang) const { return texts_.find(lang) != texts_.end(); }
  std::vector<std::string_view> Languages() const;
  // "rtl" when the language's own "lang.dir" says so, else "ltr".
  std::string_view Dir(std::string_view lang) const;
  // The language's text for `key`, else the English one, else the key itself: the look-up of
  // the window's script, so that both write the same words.
  std::string_view Text(std::string_view lang, std::string_view key) const;
  // The language's own text for `key`, without falling back; nothing when it has none.
  std::optional<std::string_view> Find(std::string_view lang, std::string_view key) const;

 private:
  using Texts = std::map<std::string, std::string, std::less<>>;
  std::map<std::string, Texts, std::less<>> texts_;
};

// What the window shows for a state, as web/views.json holds it: the view that a session word
// leads to, and the icons, tones and catalogue keys of the session and error views. The page's
// first paint (FillPage) and the script (web/app.js) read the same file, so the two never
// disagree. Each group has a member "*" for the words it does not name.
class ViewTable {
 public:
  ViewTable() = default;
  // The table in `json`; an empty one (every look empty) when it is not an object.
  static ViewTable Parse(std::string_view json);

  bool empty() const { return !doc_.isObject(); }
  // The view of a session word: "terms" is decided before, by the terms; then "session",
  // "error" or "code".
  std::string View(std::string_view word) const;
  // The look of one member of a group ("session", "capability", "reason", "kind"): the member
  // named `key`, else the group's "*" (or nothing when `fallBack` is false), as an object whose
  // texts are read with getString. A null value when the table lacks both.
  const json::Value& Look(std::string_view group, std::string_view key, bool fallBack = true) const;
  // The error view's look: the reason's own, else the kind word's (the session word or the
  // local error's kind), else the general one.
  const json::Value& ErrorLook(std::string_view reason, std::string_view kind) const;

 private:
  json::Value doc_;
};

// The language of a page for this browser: `chosen` (what the customer picked in the window,
// empty when nothing was picked) when the catalogue has it; else the first language of the
// browser's Accept-Language list, by its primary part, that the catalogue has; else "en".
std::string WindowLang(const Catalogue& catalogue, std::string_view chosen,
                       std::string_view acceptLanguage);

// The view that the window shows for this state when nothing has happened in it yet: "terms"
// until the terms are accepted, then the view that `views` gives the session word, or the word
// "checking" while the portal is being asked about a code.
std::string_view FirstView(const Snapshot& s, const ViewTable& views);

// `page` with the view of FirstView(s) shown and the other views hidden, the session or error
// view and the footer filled from `s` as the script fills them, and every element that carries a
// translation attribute written from `catalogue` in `lang`, escaped; the root element gets `lang`
// and its direction, and the picker "lang" one option for each of the catalogue's languages,
// labelled with its "lang.native" and with `lang` selected. Scripts and styles are copied unchanged, placeholders included. An element
// whose text would replace child elements keeps its content. With an empty catalogue the page
// is returned as it is.
std::string FillPage(std::string_view page, const Catalogue& catalogue, const ViewTable& views,
                     std::string_view lang, const Snapshot& s);

// The window's small answers outside the window (an address of an earlier run, a launch address
// used already): a page of one paragraph, the text of `key` in `lang`, else in English, else the
// key itself, with the language and direction of the text it shows, drawn in the browser's light
// or dark scheme as the customer set it, and sized from the browser's own text size. Its title is
// the text of `titleKey` in the same language (else English), or "KEST Corvane". Its style sheet,
// and `script` when given, are inline under `nonce` (none: the answer's policy allows inline ones).
std::string SmallPage(const Catalogue& catalogue, std::string_view lang, std::string_view key,
                      std::string_view titleKey = {}, std::string_view nonce = {}, std::string_view script = {});

// `text` with &, <, >, " and ' written as character references: safe as an element's text and
// as a quoted attribute value.
std::string EscapeHTML(std::string_view text);

}  // namespace corvane::ui

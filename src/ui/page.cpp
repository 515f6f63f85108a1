#include "ui/page.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <utility>
#include <vector>

#include "base/strings.hpp"
#include "json/json.hpp"

namespace corvane::ui {
namespace {

constexpr std::array<std::string_view, 7> kViews = {"loading", "terms", "code", "session",
                                                    "error", "closed", "stopped"};

// What the fill changes on one element, found by its id: attributes set (a value) or removed
// (none), and a text of its own that is not in the catalogue.
struct Edit {
  // Applied in order by putAttr, which drops an earlier attribute of the same name, so the last
  // change to a name wins.
  std::vector<std::pair<std::string, std::optional<std::string>>> attrs;
  // None leaves the text to the data-i18n key, while an empty string is a text and empties the
  // element.
  std::optional<std::string> text;

  Edit& set(std::string name, std::string value) {
    attrs.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  Edit& remove(std::string name) {
    attrs.emplace_back(std::move(name), std::nullopt);
    return *this;
  }
  // The mere presence of hidden hides an element, so showing it means removing the attribute, not
  // giving it another value.
  Edit& shown(bool yes) { return yes ? remove("hidden") : set("hidden", ""); }
  // The element's text from the catalogue under `key`.
  Edit& key(std::string k) { return set("data-i18n", std::move(k)); }
  // A text that is not the catalogue's, such as the portal's own sentence.
  Edit& plain(std::string value) {
    remove("data-i18n");
    text = std::move(value);
    return *this;
  }
};
using Edits = std::map<std::string, Edit, std::less<>>;

// The host (and a port that is not the scheme's own) of an address, as the browser's URL parser
// gives it for the addresses the agent has; the whole address when it has none.
std::string hostOf(std::string_view url) {
  std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#\\"));
  if (std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string host = ToLowerASCII(rest);
  std::size_t colon = host.rfind(':');
  // A colon with a ] after it lies inside an IPv6 address and starts no port: in [::1] the last
  // colon is at index 2 and the bracket at 4.
  if (colon != std::string::npos && host.find(']', colon) == std::string::npos) {
    std::string port = host.substr(colon + 1);
    host.erase(colon);
    // The port as the browser writes it: a number without leading zeros, none for the scheme's own.
    if (!port.empty() && port.find_first_not_of("0123456789") == std::string::npos) {
      // The min keeps the last digit of an all-zero port, where find_first_not_of gives npos: 000
      // becomes 0, and 0443 becomes 443.
      port.erase(0, std::min(port.find_first_not_of('0'), port.size() - 1));
    }
    const std::string s = ToLowerASCII(url.substr(0, scheme));
    // Port 80 disappears under http but stays under https. An empty port, as in portal.example:/a,
    // has already lost its colon above.
    if (!port.empty() && !(s == "https" && port == "443") && !(s == "http" && port == "80")) host += ":" + port;
  }
  return host.empty() ? std::string(url) : host;
}

void sessionEdits(Edits& e, const Snapshot& s, const ViewTable& views) {
  const std::string word = s.Session.empty() ? "idle" : s.Session;
  const json::Value& look = views.Look("session", word);
  const json::Value& cap = views.Look("capability", s.Capability);
  const json::Value* withCapability = look.find("capability");
  const bool capability = withCapability && withCapability->isBool() && withCapability->asBool();
  e["status"].set("class", "status is-" + word);
  e["status-use"].set("href", "#" + look.getString("icon"));
  e["status-h"].key(look.getString("h"));
  const std::string p = look.getString("p");
  e["status-p"].shown(!p.empty());
  if (!p.empty()) e["status-p"].key(p);
  // Who was let in, and what they may do: the portal's words as text, never as markup.
  e["who"].shown(capability && !(s.Company.empty() && s.Case.empty()));
  e["who-company-row"].shown(!s.Company.empty());
  e["who-company"].text = s.Company;
  e["who-case-row"].shown(!s.Case.empty());
  e["who-case"].text = s.Case;
  e["cap-pill"].shown(capability);
  e["cap-use"].set("href", "#" + cap.getString("icon"));
  e["cap-text"].key(cap.getString("pill"));
  e["cap-p"].shown(capability).key(cap.getString("p"));
  std::vector<std::string> buttons;
  if (const json::Value* list = look.find("buttons")) {
    for (const auto& b : list->items()) buttons.push_back(b.text());
  }
  for (std::string id : {"btn-stop", "btn-again", "btn-close"}) {
    e[id].shown(std::find(buttons.begin(), buttons.end(), id) != buttons.end());
  }
}

void errorEdits(Edits& e, const Snapshot& s, const ViewTable& views, std::string_view lang) {
  const json::Value& look = views.ErrorLook(s.Reason, s.Session.empty() ? "error" : s.Session);
  e["err-h"].key(look.getString("h"));
  // A refusal carries the portal's own sentence, which is English: an English window shows it.
  const json::Value* sentence = look.find("sentence");
  if (sentence && sentence->isBool() && sentence->asBool() && !s.Message.empty() &&
      lang.starts_with("en")) {
    e["err-p"].plain(s.Message);
  } else {
    e["err-p"].key(look.getString("p"));
  }
  e["err-use"].set("href", "#" + look.getString("icon"));
  e["err-icon"].set("class", "big-icon big-icon-" + look.getString("tone"));
  e["err-support"].shown(!s.Support.empty());
  e["err-support-text"].text = s.Support;
}

// A code being checked: the code view says so, in whichever tab, until the portal has answered.
void codeEdits(Edits& e, const Snapshot& s, const ViewTable& views) {
  const json::Value& look = views.Look("code", s.Checking ? "checking" : "");
  e["btn-join-label"].key(look.getString("button"));
  const std::string status = look.getString("status");
  e["code-status"].shown(!status.empty());
  if (!status.empty()) {
    e["code-status"].key(status);
    e["btn-join"].set("aria-disabled", "true");
  }
}

Edits editsFor(const Snapshot& s, const ViewTable& views, std::string_view lang) {
  Edits e;
  const std::string_view view = FirstView(s, views);
  for (auto v : kViews) e["view-" + std::string(v)].shown(v == view);
  if (view == "terms" && !s.TermsURL.empty()) e["terms-link"].shown(true).set("href", s.TermsURL);
  if (view == "code") codeEdits(e, s, views);
  if (view == "session") sessionEdits(e, s, views);
  if (view == "error") errorEdits(e, s, views, lang);
  if (!s.Device.empty()) e["device"].text = s.Device;
  e["version"].text = s.Version;
  if (!s.Portal.empty()) {
    e["portal"].shown(true).set("href", s.Portal);
    e["portal-host"].text = hostOf(s.Portal);
  }
  return e;
}

// The picker's options: every language of the catalogue in the order of its codes, each named
// in its own language (and marked so, for a screen reader's voice), the current one selected.
std::string pickerOptions(const Catalogue& catalogue, std::string_view lang) {
  std::string out;
  for (std::string_view code : catalogue.Languages()) {
    const std::string c = EscapeHTML(code);
    out += "<option value=\"" + c + "\" lang=\"" + c + "\"" + (code == lang ? " selected" : "") + ">";
    out += EscapeHTML(catalogue.Find(code, "lang.native").value_or(code));
    out += "</option>";
  }
  return out;
}

// One attribute of a start tag as it stands in the page.
struct Attr {
  std::string name;
  std::string value;  // as written, quotes taken off; references are not decoded
  std::string raw;    // the whole attribute as written
};

struct Tag {
  std::string name;  // lower case
  std::vector<Attr> attrs;
  std::string close;  // ">" or "/>"
  std::size_t end = 0;  // just past the tag
};

// Reads the start tag at page[lt] == '<'. None when it does not end.
std::optional<Tag> readTag(std::string_view page, std::size_t lt) {
  Tag tag;
  std::size_t i = lt + 1;
  const auto isSpace = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\f'; };
  while (i < page.size() && !isSpace(page[i]) && page[i] != '>' && page[i] != '/') {
    tag.name += static_cast<char>(std::tolower(static_cast<unsigned char>(page[i++])));
  }
  for (;;) {
    while (i < page.size() && isSpace(page[i])) ++i;
    // Running off the end of the page gives none here or at an unclosed quote, and FillPage then
    // copies the rest as it stands.
    if (i >= page.size()) return std::nullopt;
    if (page[i] == '>') {
      tag.close = ">";
      tag.end = i + 1;
      return tag;
    }
    if (page.substr(i, 2) == "/>") {
      tag.close = "/>";
      tag.end = i + 2;
      return tag;
    }
    Attr a;
    const std::size_t start = i;
    while (i < page.size() && !isSpace(page[i]) && page[i] != '=' && page[i] != '>' &&
           page.substr(i, 2) != "/>") {
      a.name += static_cast<char>(std::tolower(static_cast<unsigned char>(page[i++])));
    }
    // The name is empty only when an = stands where a name should begin. Such a piece is read past
    // but not kept.
    if (a.name.empty()) ++i;  // a stray character; skipped with what follows it
    if (i < page.size() && page[i] == '=') {
      ++i;
      if (i < page.size() && (page[i] == '"' || page[i] == '\'')) {
        const char quote = page[i++];
        std::size_t q = page.find(quote, i);
        if (q == std::string_view::npos) return std::nullopt;
        a.value = std::string(page.substr(i, q - i));
        i = q + 1;
      } else {
        // An unquoted value runs to a space or >, so a slash just before > belongs to it:
        // value=x/> gives the value x/ and the tag closes with >.
        const std::size_t v = i;
        while (i < page.size() && !isSpace(page[i]) && page[i] != '>') ++i;
        a.value = std::string(page.substr(v, i - v));
      }
    }
    a.raw = std::string(page.substr(start, i - start));
    if (!a.name.empty()) tag.attrs.push_back(std::move(a));
  }
}

// The first match wins, as in HTML when an attribute is repeated. The pointer goes into tag.attrs,
// so a call of putAttr can invalidate it.
const Attr* findAttr(const Tag& tag, std::string_view name) {
  for (const auto& a : tag.attrs) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

// Sets (or, with no value, removes) an attribute, written anew.
void putAttr(Tag& tag, const std::string& name, const std::optional<std::string>& value) {
  // Replacing is removal plus append: a changed attribute moves to the end of the tag and cannot
  // appear twice.
  std::erase_if(tag.attrs, [&](const Attr& a) { return a.name == name; });
  if (!value) return;
  // An empty value is written as the bare name, as in hidden. The value itself is stored unescaped
  // for later look-ups; only raw carries the escaped form.
  std::string raw = value->empty() ? name : name + "=\"" + EscapeHTML(*value) + "\"";
  tag.attrs.push_back(Attr{name, *value, std::move(raw)});
}

// The attributes that take their value from the catalogue, and the catalogue attribute that
// names the key.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kTranslatedAttrs = {{
    {"data-i18n-title", "title"},
    {"data-i18n-aria", "aria-label"},
    {"data-i18n-ph", "placeholder"},
}};

}  // namespace

Catalogue Catalogue::Parse(std::string_view text) {
  Catalogue c;
  auto doc = json::Parse(text);
  if (!doc || !doc->isObject()) return c;
  for (const auto& [lang, entries] : doc->members()) {
    if (!entries.isObject()) continue;
    // Made before the texts are read, so a language with an empty object still counts for Has, and
    // its look-ups fall back to English.
    Texts& texts = c.texts_[lang];
    for (const auto& [key, value] : entries.members()) {
      if (value.isString()) texts.emplace(key, value.text());
    }
  }
  return c;
}

// The view points into the catalogue's own storage and must not outlive it.
std::optional<std::string_view> Catalogue::Find(std::string_view lang, std::string_view key) const {
  auto texts = texts_.find(lang);
  if (texts == texts_.end()) return std::nullopt;
  auto text = texts->second.find(key);
  if (text == texts->second.end()) return std::nullopt;
  return std::string_view(text->second);
}

std::string_view Catalogue::Text(std::string_view lang, std::string_view key) const {
  for (std::string_view l : {lang, std::string_view("en")}) {
    if (auto text = Find(l, key)) return *text;
  }
  // Here the result is the caller's own key, so it is valid only as long as that is.
  return key;
}

std::vector<std::string_view> Catalogue::Languages() const {
  std::vector<std::string_view> codes;
  for (const auto& [code, texts] : texts_) codes.push_back(code);
  return codes;
}

std::string_view Catalogue::Dir(std::string_view lang) const {
  return Find(lang, "lang.dir") == std::optional<std::string_view>("rtl") ? "rtl" : "ltr";
}

ViewTable ViewTable::Parse(std::string_view text) {
  ViewTable t;
  if (auto doc = json::Parse(text); doc && doc->isObject()) t.doc_ = std::move(*doc);
  return t;
}

const json::Value& ViewTable::Look(std::string_view group, std::string_view key, bool fallBack) const {
  static const json::Value kNone;
  const json::Value* g = doc_.find(group);
  if (!g) return kNone;
  if (const json::Value* v = g->find(key)) return *v;
  if (const json::Value* v = fallBack ? g->find("*") : nullptr) return *v;
  return kNone;
}

std::string ViewTable::View(std::string_view word) const {
  const json::Value& v = Look("views", word);
  return v.isString() ? v.text() : "code";
}

const json::Value& ViewTable::ErrorLook(std::string_view reason, std::string_view kind) const {
  const json::Value& own = Look("reason", reason, false);
  return own.isObject() ? own : Look("kind", kind);
}

std::string WindowLang(const Catalogue& catalogue, std::string_view chosen,
                       std::string_view acceptLanguage) {
  if (!chosen.empty() && catalogue.Has(chosen)) return std::string(chosen);
  std::string_view list = acceptLanguage;
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    // The weight after ; is cut off and not compared, so the order of the header decides. For "fr,
    // UR-pk;q=0.5" and a catalogue of en and ur, fr is passed over and UR-pk becomes UR, then ur.
    item = TrimSpace(item.substr(0, item.find(';')));
    std::string primary(item.substr(0, item.find('-')));
    for (char& c : primary) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!primary.empty() && catalogue.Has(primary)) return primary;
  }
  return "en";
}

std::string_view FirstView(const Snapshot& s, const ViewTable& views) {
  if (!s.AcceptedTerms) return "terms";
  const std::string_view word = s.Session.empty() ? std::string_view("idle") : s.Session;
  const std::string view = views.View(s.Checking ? "checking" : word);
  for (auto v : kViews) {
    if (v == view) return v;
  }
  return "code";
}

std::string FillPage(std::string_view page, const Catalogue& catalogue, const ViewTable& views,
                     std::string_view lang, const Snapshot& s) {
  if (catalogue.empty()) return std::string(page);
  const Edits edits = editsFor(s, views, lang);
  const std::string langText(lang);
  std::string out;
  out.reserve(page.size() + page.size() / 4);
  std::size_t i = 0;
  while (i < page.size()) {
    std::size_t lt = page.find('<', i);
    if (lt == std::string_view::npos) lt = page.size();
    out.append(page.substr(i, lt - i));
    i = lt;
    if (i >= page.size()) break;
    // Comments, the doctype and end tags are copied as they stand.
    std::string_view ahead = page.substr(i);
    if (ahead.starts_with("<!--") || ahead.starts_with("<!") || ahead.starts_with("</")) {
      std::string_view closer = ahead.starts_with("<!--") ? "-->" : ">";
      std::size_t end = page.find(closer, i + 2);
      end = end == std::string_view::npos ? page.size() : end + closer.size();
      out.append(page.substr(i, end - i));
      i = end;
      continue;
    }
    auto tag = readTag(page, i);
    if (!tag) {
      out.append(page.substr(i));
      break;
    }
    // A script's or a style's content is not markup; the placeholders in it stay for the server.
    if (tag->name == "script" || tag->name == "style") {
      std::size_t end = page.find("</" + tag->name, tag->end);
      end = end == std::string_view::npos ? page.size() : end;
      out.append(page.substr(i, end - i));
      i = end;
      continue;
    }
    const Attr* id = findAttr(*tag, "id");
    const std::string idValue = id ? id->value : "";
    auto edit = id ? edits.find(idValue) : edits.end();
    const bool picker = tag->name == "select" && idValue == "lang";
    bool changed = edit != edits.end() || picker;
    if (edit != edits.end()) {
      for (const auto& [name, value] : edit->second.attrs) putAttr(*tag, name, value);
    }
    if (tag->name == "html") {
      putAttr(*tag, "lang", langText);
      putAttr(*tag, "dir", std::string(catalogue.Dir(lang)));
      changed = true;
    }
    for (const auto& [from, to] : kTranslatedAttrs) {
      if (const Attr* key = findAttr(*tag, from)) {
        putAttr(*tag, std::string(to), std::string(catalogue.Text(lang, key->value)));
        changed = true;
      }
    }
    std::optional<std::string> text;
    if (changed && edit != edits.end() && edit->second.text) text = edit->second.text;
    if (const Attr* key = findAttr(*tag, "data-i18n"); key && !text) {
      text = std::string(catalogue.Text(lang, key->value));
    }
    if (!changed && !text) {
      out.append(page.substr(i, tag->end - i));
      i = tag->end;
      continue;
    }
    out += '<';
    out += tag->name;
    for (const auto& a : tag->attrs) {
      out += ' ';
      out += a.raw;
    }
    out += tag->close;
    i = tag->end;
    // The picker lists the catalogue's languages, whatever the page holds in their place.
    if (picker) {
      out += pickerOptions(catalogue, lang);
      i = std::min(page.find("</select", i), page.size());
      continue;
    }
    // Only a text that runs to the element's end tag is replaced, never child elements.
    std::size_t textEnd = page.find('<', i);
    if (text && textEnd != std::string_view::npos && page.substr(textEnd).starts_with("</")) {
      out += EscapeHTML(*text);
      i = textEnd;
    }
  }
  return out;
}

std::string SmallPage(const Catalogue& catalogue, std::string_view lang, std::string_view key,
                      std::string_view titleKey, std::string_view nonce, std::string_view script) {
  std::string_view shown = "en";
  std::string_view text = key;
  for (std::string_view l : {lang, std::string_view("en")}) {
    if (auto found = catalogue.Find(l, key)) {
      shown = l;
      text = *found;
      break;
    }
  }
  std::string_view title = "KEST Corvane";
  if (!titleKey.empty()) {
    title = catalogue.Find(shown, titleKey).value_or(catalogue.Find("en", titleKey).value_or(title));
  }
  const std::string nonceAttr = nonce.empty() ? "" : " nonce=\"" + std::string(nonce) + "\"";
  std::string page = "<!doctype html><html lang=" + std::string(shown) + " dir=" + std::string(catalogue.Dir(shown)) +
                     "><meta charset=utf-8><meta name=color-scheme content=\"light dark\"><title>" +
                     EscapeHTML(title) + "</title>";
  if (!script.empty()) page += "<script" + nonceAttr + ">" + std::string(script) + "</script>";
  page += "<style" + nonceAttr + ">p{font:1rem/1.6 system-ui,sans-serif;margin:2em}</style><p>" + EscapeHTML(text) +
          "</p>";
  return page;
}

// Goes over the input once, so the & of a reference just written is not escaped again. A reference
// already in the input is, so a text must pass through here exactly once.
std::string EscapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace corvane::ui

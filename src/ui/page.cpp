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
// Reasons that have texts of their own in the catalogue.
constexpr std::array<std::string_view, 5> kKnownReasons = {"unreachable", "refused", "untrusted",
                                                           "busy", "empty"};

bool oneOf(std::string_view word, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (word == w) return true;
  }
  return false;
}

// What the fill changes on one element, found by its id: attributes set (a value) or removed
// (none), and a text of its own that is not in the catalogue.
struct Edit {
  std::vector<std::pair<std::string, std::optional<std::string>>> attrs;
  std::optional<std::string> text;

  Edit& set(std::string name, std::string value) {
    attrs.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  Edit& remove(std::string name) {
    attrs.emplace_back(std::move(name), std::nullopt);
    return *this;
  }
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
  if (colon != std::string::npos && host.find(']', colon) == std::string::npos) {
    std::string port = host.substr(colon + 1);
    host.erase(colon);
    // The port as the browser writes it: a number without leading zeros, none for the scheme's own.
    if (!port.empty() && port.find_first_not_of("0123456789") == std::string::npos) {
      port.erase(0, std::min(port.find_first_not_of('0'), port.size() - 1));
    }
    const std::string s = ToLowerASCII(url.substr(0, scheme));
    if (!port.empty() && !(s == "https" && port == "443") && !(s == "http" && port == "80")) host += ":" + port;
  }
  return host.empty() ? std::string(url) : host;
}

void sessionEdits(Edits& e, const Snapshot& s) {
  const std::string word = s.Session.empty() ? "idle" : s.Session;
  const bool control = s.Capability == "control";
  std::string icon = "i-link", h = "session.joining.h", p = "session.joining.p";
  if (word == "connected") {
    icon = "i-check";
    h = "session.connected.h";
    p = control ? "session.control.p" : "session.view.p";
  } else if (word == "ended") {
    icon = "i-check";
    h = "session.ended.h";
    p = "session.ended.p";
  }
  e["status"].set("class", "status is-" + word);
  e["status-use"].set("href", "#" + icon);
  e["status-h"].key(h);
  e["status-p"].key(p);
  e["cap-pill"].shown(word == "connected");
  e["cap-use"].set("href", control ? "#i-pointer" : "#i-eye");
  e["cap-text"].key(control ? "session.cap.control" : "session.cap.view");
  e["btn-stop"].shown(word == "joining" || word == "connected");
  e["btn-again"].shown(word == "ended");
  e["btn-close"].shown(word == "ended");
}

void errorEdits(Edits& e, const Snapshot& s, std::string_view lang) {
  const std::string kind = s.Session.empty() ? "error" : s.Session;
  std::string texts = "error.error";
  bool known = false;
  for (auto r : kKnownReasons) known = known || s.Reason == r;
  if (known) {
    texts = "reason." + s.Reason;
  } else if (kind == "refused" || kind == "expired") {
    texts = "error." + kind;
  }
  e["err-h"].key(texts + ".h");
  // A refusal carries the portal's own sentence, which is English: an English window shows it.
  if (texts == "reason.refused" || texts == "error.refused") {
    if (!s.Message.empty() && lang.starts_with("en")) {
      e["err-p"].plain(s.Message);
    } else {
      e["err-p"].key("error.refused.p");
    }
  } else {
    e["err-p"].key(texts + ".p");
  }
  std::string icon = "i-circle-alert", tone = "bad";
  if (texts == "reason.unreachable") {
    icon = "i-wifi-off";
    tone = "warn";
  } else if (texts == "reason.busy" || texts == "error.expired") {
    icon = "i-clock";
    tone = "warn";
  } else if (texts == "reason.empty") {
    tone = "warn";
  }
  e["err-use"].set("href", "#" + icon);
  e["err-icon"].set("class", "big-icon big-icon-" + tone);
}

Edits editsFor(const Snapshot& s, std::string_view lang) {
  Edits e;
  const std::string_view view = FirstView(s);
  for (auto v : kViews) e["view-" + std::string(v)].shown(v == view);
  if (view == "terms" && !s.TermsURL.empty()) e["terms-link"].shown(true).set("href", s.TermsURL);
  if (view == "session") sessionEdits(e, s);
  if (view == "error") errorEdits(e, s, lang);
  if (!s.Device.empty()) e["device"].text = s.Device;
  e["version"].text = s.Version;
  if (!s.Portal.empty()) {
    e["portal"].shown(true).set("href", s.Portal);
    e["portal-host"].text = hostOf(s.Portal);
  }
  return e;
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
        const std::size_t v = i;
        while (i < page.size() && !isSpace(page[i]) && page[i] != '>') ++i;
        a.value = std::string(page.substr(v, i - v));
      }
    }
    a.raw = std::string(page.substr(start, i - start));
    if (!a.name.empty()) tag.attrs.push_back(std::move(a));
  }
}

const Attr* findAttr(const Tag& tag, std::string_view name) {
  for (const auto& a : tag.attrs) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

// Sets (or, with no value, removes) an attribute, written anew.
void putAttr(Tag& tag, const std::string& name, const std::optional<std::string>& value) {
  std::erase_if(tag.attrs, [&](const Attr& a) { return a.name == name; });
  if (!value) return;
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
    Texts& texts = c.texts_[lang];
    for (const auto& [key, value] : entries.members()) {
      if (value.isString()) texts.emplace(key, value.text());
    }
  }
  return c;
}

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
  return key;
}

std::string WindowLang(const Catalogue& catalogue, std::string_view chosen,
                       std::string_view acceptLanguage) {
  if (!chosen.empty() && catalogue.Has(chosen)) return std::string(chosen);
  std::string_view list = acceptLanguage;
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    item = TrimSpace(item.substr(0, item.find(';')));
    std::string primary(item.substr(0, item.find('-')));
    for (char& c : primary) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!primary.empty() && catalogue.Has(primary)) return primary;
  }
  return "en";
}

std::string_view FirstView(const Snapshot& s) {
  if (!s.AcceptedTerms) return "terms";
  const std::string_view word = s.Session.empty() ? std::string_view("idle") : s.Session;
  if (oneOf(word, {"joining", "connected", "ended"})) return "session";
  if (oneOf(word, {"refused", "expired", "error"})) return "error";
  return "code";
}

std::string FillPage(std::string_view page, const Catalogue& catalogue, std::string_view lang,
                     const Snapshot& s) {
  if (catalogue.empty()) return std::string(page);
  const Edits edits = editsFor(s, lang);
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
    auto edit = id ? edits.find(id->value) : edits.end();
    bool changed = edit != edits.end();
    if (changed) {
      for (const auto& [name, value] : edit->second.attrs) putAttr(*tag, name, value);
    }
    if (tag->name == "html") {
      putAttr(*tag, "lang", langText);
      putAttr(*tag, "dir", lang == "ur" ? "rtl" : "ltr");
      changed = true;
    }
    if (tag->name == "option") {
      if (const Attr* value = findAttr(*tag, "value")) {
        putAttr(*tag, "selected", value->value == lang ? std::optional<std::string>("") : std::nullopt);
        changed = true;
      }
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
                      std::string_view nonce, std::string_view script) {
  std::string_view shown = "en";
  std::string_view text = key;
  for (std::string_view l : {lang, std::string_view("en")}) {
    if (auto found = catalogue.Find(l, key)) {
      shown = l;
      text = *found;
      break;
    }
  }
  const std::string nonceAttr = nonce.empty() ? "" : " nonce=\"" + std::string(nonce) + "\"";
  std::string page = "<!doctype html><html lang=" + std::string(shown) + " dir=" + (shown == "ur" ? "rtl" : "ltr") +
                     "><meta charset=utf-8><meta name=color-scheme content=\"light dark\"><title>KEST Corvane</title>";
  if (!script.empty()) page += "<script" + nonceAttr + ">" + std::string(script) + "</script>";
  page += "<style" + nonceAttr + ">p{font:1rem/1.6 system-ui,sans-serif;margin:2em}</style><p>" + EscapeHTML(text) +
          "</p>";
  return page;
}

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

#include "ui/page.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json.hpp"
#include "ui/embedded.hpp"

namespace corvane::ui {
namespace {

// The start tag of the element with this id, or "" when the page has none.
std::string tagOf(const std::string& page, const std::string& id) {
  // The leading space keeps the search from matching the tail of a longer attribute name such as
  // data-id. The first hit in the page counts.
  std::size_t at = page.find(" id=\"" + id + "\"");
  if (at == std::string::npos) return "";
  std::size_t start = page.rfind('<', at);
  // The tag is taken to end at the first > after the id. FillPage writes that character as a
  // reference in the values it sets, so these do not cut the tag short.
  return page.substr(start, page.find('>', at) + 1 - start);
}

// The text right after the element's start tag, up to the next tag.
std::string textOf(const std::string& page, const std::string& id) {
  std::size_t at = page.find(" id=\"" + id + "\"");
  if (at == std::string::npos) return "";
  std::size_t start = page.find('>', at) + 1;
  // Gives "" both for a missing id and for an element that starts with a child.
  return page.substr(start, page.find('<', start) - start);
}

// Relies on putAttr writing an empty value as the bare name. The space before the word keeps
// aria-hidden from matching.
bool hidden(const std::string& tag) {
  return tag.find(" hidden ") != std::string::npos || tag.find(" hidden>") != std::string::npos ||
         tag.find(" hidden/>") != std::string::npos;
}

// The sections that are not hidden.
std::vector<std::string> shownViews(const std::string& page) {
  std::vector<std::string> shown;
  for (std::string v : {"loading", "terms", "code", "session", "error", "closed", "stopped"}) {
    std::string tag = tagOf(page, "view-" + v);
    EXPECT_FALSE(tag.empty()) << v;
    // A section that the page lacks gives an empty tag, which is not hidden, so it also turns up
    // in the result and upsets the caller's comparison.
    if (!hidden(tag)) shown.push_back("view-" + v);
  }
  return shown;
}

// The window's own page and catalogue, as the agent serves them.
struct Window {
  std::string page{*EmbeddedFile("web/index.html")};
  json::Value texts = *json::Parse(*EmbeddedFile("web/i18n.json"));
  Catalogue catalogue = Catalogue::Parse(*EmbeddedFile("web/i18n.json"));
  ViewTable views = ViewTable::Parse(*EmbeddedFile("web/views.json"));

  // Unlike Catalogue::Text this does not fall back to English: a key missing in the language fails
  // the test. The result is escaped because it is compared with page source.
  std::string text(const std::string& lang, const std::string& key) const {
    const json::Value* l = texts.find(lang);
    const json::Value* t = l ? l->find(key) : nullptr;
    EXPECT_TRUE(t) << lang << " " << key;
    return t ? EscapeHTML(t->text()) : "";
  }
};

// Base state that the tests change field by field; Reason and Message stay at their defaults. The
// portal has a port of its own and the terms address an &, so that port handling and escaping show
// in the results.
Snapshot state(std::string session, bool terms = true) {
  Snapshot s;
  s.Version = "1.1.0";
  s.Device = "KEST-0A1B-2C3D-4E5F";
  s.Session = std::move(session);
  s.Portal = "https://support.example:8443/path";
  s.Lang = "en";
  s.AcceptedTerms = terms;
  s.TermsURL = "https://support.example/terms?a=1&b=2";
  s.Capability = "view";
  return s;
}

TEST(FirstView, FollowsTheTermsAndTheSessionWord) {
  const Window w;
  const struct {
    bool terms;
    std::string session;
    std::string view;
  } cases[] = {
      {false, "idle", "terms"},     {false, "connected", "terms"}, {true, "idle", "code"},
      {true, "", "code"},           {true, "surprise", "code"},    {true, "joining", "session"},
      {true, "connected", "session"}, {true, "ended", "session"},  {true, "refused", "error"},
      {true, "expired", "error"},   {true, "error", "error"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FirstView(state(c.session, c.terms), w.views), c.view) << c.terms << " " << c.session;
  }
}

// Each case: the agent's state and the customer's language, the one view shown, and elements
// whose text must be the catalogue's (or a given text) in that language.
TEST(FillPage, TheWindowComesFilledInTheCustomersLanguageOnTheStatesView) {
  Window w;
  struct Case {
    std::string what;
    Snapshot s;
    std::string lang;
    std::string view;
    std::vector<std::pair<std::string, std::string>> keys;   // element id, catalogue key
    std::vector<std::pair<std::string, std::string>> texts;  // element id, text as written
  };
  Snapshot refused = state("refused");
  refused.Reason = "refused";
  refused.Message = "That code <was> used & gone.";
  Snapshot unreachable = state("error");
  unreachable.Reason = "unreachable";
  Snapshot control = state("connected");
  control.Capability = "control";
  const Case cases[] = {
      {"terms not accepted, in Hindi", state("idle", false), "hi", "view-terms",
       {{"terms-h", "terms.h1"}, {"loading-text", "loading.text"}}, {}},
      {"the code view, in Urdu", state("idle"), "ur", "view-code",
       {{"code-h", "code.h1"}, {"btn-join-label", "code.submit"}, {"code-hint", "code.hint"}}, {}},
      {"a session running, in Tamil", state("joining"), "ta", "view-session",
       {{"status-h", "session.joining.h"}, {"status-p", "session.joining.p"}, {"btn-stop", "session.stop"}}, {}},
      {"connected with control, in English", control, "en", "view-session",
       {{"status-h", "session.connected.h"}, {"cap-p", "session.control.p"},
        {"cap-text", "session.cap.control"}}, {}},
      {"a refusal in English: the portal's sentence", refused, "en", "view-error",
       {{"err-h", "reason.refused.h"}}, {{"err-p", "That code &lt;was&gt; used &amp; gone."}}},
      {"a refusal in Hindi: never the English sentence", refused, "hi", "view-error",
       {{"err-h", "reason.refused.h"}, {"err-p", "error.refused.p"}}, {}},
      {"an unreachable portal, in Bengali", unreachable, "bn", "view-error",
       {{"err-h", "reason.unreachable.h"}, {"err-p", "reason.unreachable.p"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string out = FillPage(w.page, w.catalogue, w.views, c.lang, c.s);
    EXPECT_EQ(shownViews(out), std::vector<std::string>{c.view});
    EXPECT_NE(out.find("<html lang=\"" + c.lang + "\" dir=\"" + w.text(c.lang, "lang.dir") + "\">"),
              std::string::npos);
    EXPECT_EQ(textOf(out, "page-title"), w.text(c.lang, "app.title"));
    for (const auto& [id, key] : c.keys) {
      if (key.empty()) continue;
      EXPECT_EQ(textOf(out, id), w.text(c.lang, key)) << id;
    }
    for (const auto& [id, text] : c.texts) EXPECT_EQ(textOf(out, id), text) << id;
    // The picker shows the language, the footer the agent's own facts.
    EXPECT_NE(out.find("<option value=\"" + c.lang + "\" lang=\"" + c.lang + "\" selected>"), std::string::npos);
    EXPECT_EQ(out.find("<option value=\"en\" lang=\"en\" selected>") != std::string::npos, c.lang == "en");
    EXPECT_EQ(textOf(out, "device"), "KEST-0A1B-2C3D-4E5F");
    EXPECT_EQ(textOf(out, "version"), "1.1.0");
    EXPECT_EQ(textOf(out, "portal-host"), "support.example:8443");
    EXPECT_FALSE(hidden(tagOf(out, "portal")));
    // Tooltips come from the catalogue too.
    EXPECT_NE(tagOf(out, "lang").find("title=\"" + w.text(c.lang, "lang.title") + "\""), std::string::npos);
    // The inline script is left for the server's placeholders.
    EXPECT_NE(out.find("<script nonce=\"%%NONCE%%\">window.CORVANE_TOKEN = \"%%TOKEN%%\";</script>"),
              std::string::npos);
  }
}

// The footer names the portal as the script does later (the host of the browser's URL parser), so
// that the text does not change when the script takes over.
// What the customer was told of a code, in the first paint after a reload: that it is being
// checked (never that the engineer has been told), then who was let in and what they may do,
// and whom to call when it failed. The portal's and the configuration's words are text.
TEST(FillPage, ACheckWhoWasLetInAndWhomToCall) {
  Window w;
  Snapshot checking = state("joining");
  checking.Checking = true;
  checking.Company = "Earlier Ltd";
  std::string out = FillPage(w.page, w.catalogue, w.views, "hi", checking);
  EXPECT_EQ(shownViews(out), std::vector<std::string>{"view-code"});
  EXPECT_FALSE(hidden(tagOf(out, "code-status")));
  EXPECT_EQ(textOf(out, "code-status"), w.text("hi", "code.checking"));
  EXPECT_EQ(textOf(out, "btn-join-label"), w.text("hi", "code.sending"));
  EXPECT_NE(tagOf(out, "btn-join").find("aria-disabled=\"true\""), std::string::npos);
  EXPECT_EQ(textOf(out, "code-reminder"), w.text("hi", "code.reminder"));

  out = FillPage(w.page, w.catalogue, w.views, "hi", state("idle"));
  EXPECT_TRUE(hidden(tagOf(out, "code-status")));
  EXPECT_EQ(textOf(out, "btn-join-label"), w.text("hi", "code.submit"));

  Snapshot told = state("joining");
  told.Company = "<b>Acme</b> & Field Service";
  told.Case = "C-2042";
  told.Capability = "control";
  out = FillPage(w.page, w.catalogue, w.views, "ta", told);
  EXPECT_EQ(shownViews(out), std::vector<std::string>{"view-session"});
  EXPECT_EQ(textOf(out, "status-h"), w.text("ta", "session.joining.h"));
  EXPECT_FALSE(hidden(tagOf(out, "who")));
  EXPECT_EQ(textOf(out, "who-company"), "&lt;b&gt;Acme&lt;/b&gt; &amp; Field Service");
  EXPECT_EQ(textOf(out, "who-case"), "C-2042");
  EXPECT_FALSE(hidden(tagOf(out, "cap-pill")));
  EXPECT_EQ(textOf(out, "cap-text"), w.text("ta", "session.cap.control"));
  EXPECT_EQ(textOf(out, "cap-p"), w.text("ta", "session.control.p"));
  EXPECT_FALSE(hidden(tagOf(out, "cap-p")));
  told.Case = "";
  told.Capability = "view";
  out = FillPage(w.page, w.catalogue, w.views, "en", told);
  EXPECT_TRUE(hidden(tagOf(out, "who-case-row")));
  EXPECT_EQ(textOf(out, "cap-p"), w.text("en", "session.view.p"));

  Snapshot failed = state("error");
  failed.Reason = "unreachable";
  failed.Support = "Call <0800> & ask";
  out = FillPage(w.page, w.catalogue, w.views, "ur", failed);
  EXPECT_FALSE(hidden(tagOf(out, "err-support")));
  EXPECT_EQ(textOf(out, "err-support-text"), "Call &lt;0800&gt; &amp; ask");
  failed.Support = "";
  EXPECT_TRUE(hidden(tagOf(FillPage(w.page, w.catalogue, w.views, "ur", failed), "err-support")));
}

TEST(FillPage, TheFooterNamesThePortalAsTheBrowserParsesIt) {
  Window w;
  const struct {
    std::string portal, host;
  } cases[] = {
      {"HTTPS://Portal.Example:443/x", "portal.example"},
      {"https://portal.example:0443", "portal.example"},
      {"https://portal.example:000", "portal.example:0"},
      {"http://portal.example:80/", "portal.example"},
      {"https://portal.example:80", "portal.example:80"},
      {"https://portal.example\\evil", "portal.example"},
      {"https://user@portal.example:8443/", "portal.example:8443"},
      {"http://[::1]:8080/", "[::1]:8080"},
      {"https://[::1]:443/", "[::1]"},
      {"https://[::1]/", "[::1]"},
      {"https://portal.example:/a", "portal.example"},
      {"portal.example", "portal.example"},
  };
  for (const auto& c : cases) {
    Snapshot s = state("idle");
    s.Portal = c.portal;
    EXPECT_EQ(textOf(FillPage(w.page, w.catalogue, w.views, "en", s), "portal-host"), c.host) << c.portal;
  }
}

TEST(FillPage, TheSessionAndErrorViewsLookAsTheScriptMakesThem) {
  Window w;
  Snapshot ended = state("ended");
  std::string out = FillPage(w.page, w.catalogue, w.views, "en", ended);
  EXPECT_NE(tagOf(out, "status").find("class=\"status is-ended\""), std::string::npos);
  EXPECT_NE(tagOf(out, "status-use").find("href=\"#i-check\""), std::string::npos);
  EXPECT_TRUE(hidden(tagOf(out, "btn-stop")));
  EXPECT_FALSE(hidden(tagOf(out, "btn-again")));
  EXPECT_FALSE(hidden(tagOf(out, "btn-close")));
  EXPECT_TRUE(hidden(tagOf(out, "cap-pill")));

  Snapshot expired = state("expired");
  out = FillPage(w.page, w.catalogue, w.views, "en", expired);
  EXPECT_NE(tagOf(out, "err-icon").find("class=\"big-icon big-icon-warn\""), std::string::npos);
  EXPECT_NE(tagOf(out, "err-use").find("href=\"#i-clock\""), std::string::npos);
  EXPECT_EQ(textOf(out, "err-h"), w.text("en", "error.expired.h"));

  // The terms link points at the agent's address, escaped as an attribute.
  out = FillPage(w.page, w.catalogue, w.views, "en", state("idle", false));
  EXPECT_FALSE(hidden(tagOf(out, "terms-link")));
  EXPECT_NE(tagOf(out, "terms-link").find("href=\"https://support.example/terms?a=1&amp;b=2\""), std::string::npos);
  // Before the agent has answered a join, the buttons stay as the page has them.
  EXPECT_NE(tagOf(out, "btn-continue").find(" disabled"), std::string::npos);
  EXPECT_NE(tagOf(out, "btn-join").find(" disabled"), std::string::npos);
}

// The catalogue is the list of languages: one added to it alone, right to left, is offered in
// the picker in the order of codes, chosen, and lays the page out by its own "lang.dir".
TEST(FillPage, ALanguageAddedToTheCatalogueAloneIsOfferedAndLaidOutByItsDirection) {
  Window w;
  json::Value texts = w.texts;
  texts.set("sd", json::Value::Object({
                      {"lang.native", json::Value::String("سنڌي")},
                      {"lang.dir", json::Value::String("rtl")},
                      {"code.h1", json::Value::String("sd: type the code")},
                  }));
  const Catalogue c = Catalogue::Parse(json::Write(texts));
  EXPECT_EQ(WindowLang(c, "sd", "hi"), "sd");
  EXPECT_EQ(WindowLang(c, "", "sd-IN,hi"), "sd");
  const std::string out = FillPage(w.page, c, w.views, "sd", state("idle"));
  EXPECT_NE(out.find("<html lang=\"sd\" dir=\"rtl\">"), std::string::npos);
  EXPECT_EQ(textOf(out, "code-h"), "sd: type the code");
  // Every language once, in the order of codes, named in its own language; the new one chosen.
  std::string want;
  for (const auto& [code, lang] : texts.members()) {
    (void)lang;
    if (code == "sd") continue;
    if (code > "sd" && want.find("value=\"sd\"") == std::string::npos) {
      want += "<option value=\"sd\" lang=\"sd\" selected>سنڌي</option>";
    }
    want += "<option value=\"" + code + "\" lang=\"" + code + "\">" + w.text(code, "lang.native") + "</option>";
  }
  const std::size_t from = out.find('>', out.find("<select id=\"lang\"")) + 1;
  EXPECT_EQ(out.substr(from, out.find("</select>", from) - from), want);
  // The other languages keep their own directions.
  for (const auto& [code, lang] : texts.members()) {
    const std::string page = FillPage(w.page, c, w.views, code, state("idle"));
    EXPECT_NE(page.find("<html lang=\"" + code + "\" dir=\"" + lang.getString("lang.dir") + "\">"),
              std::string::npos) << code;
  }
}

// Each group of the view table falls back on its "*" for a word it does not name; a reason
// without a look of its own takes the look of the session word.
TEST(ViewTable, NamedLooksThenTheGroupsOwnFallBack) {
  const Window w;
  EXPECT_EQ(w.views.View("connected"), "session");
  EXPECT_EQ(w.views.View("expired"), "error");
  EXPECT_EQ(w.views.View("surprise"), "code");
  EXPECT_EQ(w.views.Look("capability", "Control").getString("pill"), "session.cap.view");
  EXPECT_EQ(w.views.ErrorLook("busy", "error").getString("h"), "reason.busy.h");
  EXPECT_EQ(w.views.ErrorLook("local", "error").getString("h"), "error.error.h");
  EXPECT_EQ(w.views.ErrorLook("", "expired").getString("h"), "error.expired.h");
  EXPECT_EQ(w.views.ErrorLook("", "surprise").getString("h"), "error.error.h");
  // Without a table nothing is named and every state shows the code view.
  const ViewTable none = ViewTable::Parse("not json");
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.View("joining"), "code");
  EXPECT_TRUE(none.ErrorLook("busy", "error").isNull());
}

TEST(FillPage, TextsAreEscapedAndOnlyWholeTextsReplaced) {
  const Catalogue c = Catalogue::Parse(R"({
    "en": {"a": "<b>bold</b> & \"quoted\" 'too'", "t": "tip <i>", "h": "Heading"},
    "hi": {"h": "hi heading"}
  })");
  const std::string page =
      "<html lang=\"en\"><head><style>p::before{content:\"<p data-i18n=h>\"}</style>"
      "<script nonce=\"%%NONCE%%\">var x = \"<p data-i18n='a'>keep</p>\";</script></head>"
      "<body><!-- <p data-i18n=\"a\">comment</p> -->"
      "<p id=\"a\" data-i18n=\"a\" data-i18n-title=\"t\" title=\"old\">old</p>"
      "<div id=\"kids\" data-i18n=\"h\"><span>child</span></div>"
      "<h1 id=\"h\" data-i18n=\"h\">English</h1>"
      "<input id=\"in\" data-i18n-ph=\"a\"/>"
      "<p id=\"missing\" data-i18n=\"no.such.key\">x</p></body></html>";
  const std::string out = FillPage(page, c, ViewTable(), "hi", state("idle"));
  EXPECT_EQ(textOf(out, "a"), "&lt;b&gt;bold&lt;/b&gt; &amp; &quot;quoted&quot; &#39;too&#39;");
  EXPECT_NE(tagOf(out, "a").find("title=\"tip &lt;i&gt;\""), std::string::npos) << tagOf(out, "a");
  EXPECT_EQ(tagOf(out, "a").find("old"), std::string::npos) << "the old tooltip is replaced, not doubled";
  EXPECT_NE(tagOf(out, "in").find("placeholder=\"&lt;b&gt;bold"), std::string::npos);
  EXPECT_NE(out.find("/>"), std::string::npos);
  EXPECT_EQ(textOf(out, "h"), "hi heading");
  EXPECT_EQ(textOf(out, "missing"), "no.such.key") << "as the script shows a key the catalogue lacks";
  EXPECT_NE(out.find("<span>child</span>"), std::string::npos) << "child elements are never replaced";
  // Scripts, styles and comments are not markup, and stay as they are.
  EXPECT_NE(out.find("var x = \"<p data-i18n='a'>keep</p>\";"), std::string::npos);
  EXPECT_NE(out.find("content:\"<p data-i18n=h>\""), std::string::npos);
  EXPECT_NE(out.find("<!-- <p data-i18n=\"a\">comment</p> -->"), std::string::npos);
  EXPECT_NE(out.find("<html lang=\"hi\" dir=\"ltr\">"), std::string::npos);

  // Without a catalogue the page is left for the script.
  EXPECT_EQ(FillPage(page, Catalogue(), ViewTable(), "hi", state("idle")), page);
}

TEST(SmallPage, InTheLanguageOfItsTextWithItsDirectionAndBothSchemes) {
  const Catalogue c = Catalogue::Parse(R"({
    "en": {"k": "Gone <now> & \"then\"", "only.en": "English only"},
    "hi": {"k": "hi text"},
    "ur": {"lang.dir": "rtl", "k": "ur text"}
  })");
  const std::string head = "<meta charset=utf-8><meta name=color-scheme content=\"light dark\"><title>KEST Corvane</title>"
                           "<style>p{font:1rem/1.6 system-ui,sans-serif;margin:2em}</style><p>";
  const struct {
    std::string lang, key, want;
    std::string nonce = "", script = "";
  } cases[] = {
      {"en", "k", "<!doctype html><html lang=en dir=ltr>" + head + "Gone &lt;now&gt; &amp; &quot;then&quot;</p>"},
      {"hi", "k", "<!doctype html><html lang=hi dir=ltr>" + head + "hi text</p>"},
      {"ur", "k", "<!doctype html><html lang=ur dir=rtl>" + head + "ur text</p>"},
      // A language without the text shows the English one, and says it is English.
      {"ur", "only.en", "<!doctype html><html lang=en dir=ltr>" + head + "English only</p>"},
      {"ta", "k", "<!doctype html><html lang=en dir=ltr>" + head + "Gone &lt;now&gt; &amp; &quot;then&quot;</p>"},
      // As the script shows a key that the catalogue lacks.
      {"hi", "no.such.key", "<!doctype html><html lang=en dir=ltr>" + head + "no.such.key</p>"},
      // Under a nonce the style sheet and the script carry it, since the answer's policy then
      // refuses any other inline one.
      {"hi", "k",
       "<!doctype html><html lang=hi dir=ltr><meta charset=utf-8><meta name=color-scheme content=\"light dark\">"
       "<title>KEST Corvane</title><script nonce=\"N1\">go()</script><style nonce=\"N1\">p{font:1rem/1.6 "
       "system-ui,sans-serif;margin:2em}</style><p>hi text</p>",
       "N1", "go()"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(SmallPage(c, k.lang, k.key, {}, k.nonce, k.script), k.want) << k.lang << " " << k.key;
  }

  // Every language of the window's own catalogue has both small pages' texts.
  const Window w;
  for (const auto& [lang, texts] : w.texts.members()) {
    for (std::string key : {"address.outdated", "launch.used"}) {
      const std::string page = SmallPage(w.catalogue, lang, key);
      EXPECT_NE(page.find("<html lang=" + lang + " "), std::string::npos) << lang << " " << key;
      EXPECT_NE(page.find(w.text(lang, key) + "</p>"), std::string::npos) << lang << " " << key;
    }
  }
}

TEST(WindowLang, AChoiceThenTheBrowsersLanguagesThenEnglish) {
  // Empty objects are enough, because WindowLang asks only whether the catalogue has a language.
  const Catalogue c = Catalogue::Parse(R"({"en": {}, "hi": {}, "ur": {}})");
  const struct {
    std::string chosen, acceptLanguage, want;
  } cases[] = {
      {"", "", "en"},
      {"", "hi-IN,hi;q=0.9,en;q=0.8", "hi"},
      {"", "fr, UR-pk;q=0.5", "ur"},
      {"", "fr,de", "en"},
      {"hi", "ur", "hi"},
      {"en", "hi", "en"},  // English chosen in the window outweighs the browser
      {"ta", "ur", "ur"},  // a choice the catalogue lacks
  };
  // The ta row shows that an unknown choice is ignored and the browser's list is still tried
  // before English.
  for (const auto& k : cases) {
    EXPECT_EQ(WindowLang(c, k.chosen, k.acceptLanguage), k.want) << k.chosen << " / " << k.acceptLanguage;
  }
}

}  // namespace
}  // namespace corvane::ui

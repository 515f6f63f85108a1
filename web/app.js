// KEST Corvane window script: polls the agent on its own origin, shows one view at a time and
// sends the terms, the language, the code and the quit request. No framework and no inline
// handlers, so the page's content policy can refuse every script but this file and the token line.
(function () {
  "use strict";

  var TOKEN = typeof window.CORVANE_TOKEN === "string" ? window.CORVANE_TOKEN : "";
  var POLL_MS = 1500;
  // After two failed polls in a row the agent is probably gone; ask less often until it answers.
  var SLOW_MS = 3000;
  // How long an accepted join shows the session view even if a poll still says otherwise: the
  // agent's state may lag the answer by one poll.
  var OPTIMISTIC_MS = 6000;
  var COPIED_MS = 2000;
  var LS_LANG = "corvane.lang";
  var RTL = { ur: true };
  // English names, used only to order the picker the same way in every language.
  var ENGLISH = {
    as: "Assamese", bn: "Bengali", en: "English", gu: "Gujarati", hi: "Hindi", kn: "Kannada",
    ml: "Malayalam", mr: "Marathi", or: "Odia", pa: "Punjabi", ta: "Tamil", te: "Telugu", ur: "Urdu"
  };
  var KNOWN = ["unreachable", "refused", "untrusted", "busy", "empty"];
  var VIEWS = ["loading", "terms", "code", "session", "error", "closed", "stopped"];

  var dict = { en: {} };
  var lang = "en";
  var state = null;
  var failures = 0;
  var pollTimer = 0;
  var copiedTimer = 0;
  var optimisticTimer = 0;
  var local = {
    view: "",
    submitting: false,
    accepting: false,
    err: null,
    terms: false,
    optimistic: false,
    quitting: false,
    stopped: false,
    closed: false
  };

  function $(id) { return document.getElementById(id); }
  function has(obj, key) { return !!obj && Object.prototype.hasOwnProperty.call(obj, key); }

  function t(key) {
    if (has(dict[lang], key)) return dict[lang][key];
    if (has(dict.en, key)) return dict.en[key];
    return key;
  }

  // One call of the window API. Resolves with the parsed JSON answer whatever its status;
  // rejects when there is no answer or it is not JSON.
  function api(method, path, body, extra) {
    var init = {
      method: method,
      headers: { "X-Corvane-Token": TOKEN, "Accept": "application/json" },
      cache: "no-store",
      credentials: "same-origin"
    };
    if (body !== undefined) {
      init.headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body);
    }
    if (extra) {
      for (var k in extra) {
        if (has(extra, k)) init[k] = extra[k];
      }
    }
    return fetch(path, init).then(function (res) { return res.json(); });
  }

  function applyI18n() {
    var root = document.documentElement;
    root.lang = lang;
    root.dir = RTL[lang] ? "rtl" : "ltr";
    document.title = t("app.title");
    var nodes = document.querySelectorAll("[data-i18n],[data-i18n-title],[data-i18n-aria],[data-i18n-ph]");
    for (var i = 0; i < nodes.length; i++) {
      var el = nodes[i];
      if (el.dataset.i18n) el.textContent = t(el.dataset.i18n);
      if (el.dataset.i18nTitle) el.title = t(el.dataset.i18nTitle);
      if (el.dataset.i18nAria) el.setAttribute("aria-label", t(el.dataset.i18nAria));
      if (el.dataset.i18nPh) el.placeholder = t(el.dataset.i18nPh);
    }
    if ($("btn-case").getAttribute("aria-expanded") === "true") setText($("btn-case-label"), "code.caseHide");
  }

  // Sets an element's catalogue key and text together, so a later applyI18n keeps the choice.
  function setText(el, key) {
    el.dataset.i18n = key;
    el.textContent = t(key);
  }
  function setTitle(el, key) {
    el.dataset.i18nTitle = key;
    el.title = t(key);
  }
  function setIcon(use, id) {
    use.setAttribute("href", "#" + id);
  }

  function storedLang() {
    try {
      return window.localStorage.getItem(LS_LANG) || "";
    } catch (err) {
      return "";
    }
  }

  function pickLang() {
    var stored = storedLang();
    if (stored && has(dict, stored)) return stored;
    var wanted = navigator.languages && navigator.languages.length ? navigator.languages : [navigator.language || ""];
    for (var i = 0; i < wanted.length; i++) {
      var primary = String(wanted[i] || "").toLowerCase().split("-")[0];
      if (primary && has(dict, primary)) return primary;
    }
    return "en";
  }

  // The picker starts with the current language alone and gets the whole list once the window
  // is shown: laying out thirteen scripts takes the browser's first layout about 100 ms, which
  // the customer should not wait for before typing the code.
  var pickerFull = false;

  function buildPicker(all) {
    var codes = all ? Object.keys(dict) : [lang];
    codes.sort(function (a, b) {
      var ka = ENGLISH[a] || a;
      var kb = ENGLISH[b] || b;
      return ka < kb ? -1 : ka > kb ? 1 : 0;
    });
    var select = $("lang");
    select.textContent = "";
    for (var i = 0; i < codes.length; i++) {
      var opt = document.createElement("option");
      opt.value = codes[i];
      opt.textContent = has(dict[codes[i]], "lang.native") ? dict[codes[i]]["lang.native"] : codes[i];
      // Each name is in its own language, so a screen reader reads it with the right voice.
      opt.lang = codes[i];
      select.appendChild(opt);
    }
    select.value = lang;
    pickerFull = all;
  }

  function setLang(code, persist) {
    if (!has(dict, code)) return;
    lang = code;
    if (pickerFull) $("lang").value = code;
    else buildPicker(false);
    applyI18n();
    render();
    if (!persist) return;
    try {
      window.localStorage.setItem(LS_LANG, code);
    } catch (err) { /* a browser without storage asks again next time */ }
    api("POST", "/api/lang", { lang: code }).catch(function () { /* the page keeps the choice */ });
  }

  function digits(value) {
    return String(value || "").replace(/\D+/g, "").slice(0, 9);
  }
  function group(d) {
    return d.replace(/(\d{3})(?=\d)/g, "$1 ");
  }

  function sessionWord() {
    var word = state && typeof state.session === "string" ? state.session : "idle";
    if (local.optimistic && word !== "joining" && word !== "connected") word = "joining";
    return word;
  }

  function currentView() {
    if (local.stopped) return "stopped";
    if (local.quitting) return "session";
    if (local.closed) return "closed";
    if (!state) return "loading";
    if (!state.acceptedTerms && !local.terms) return "terms";
    if (local.err) return "error";
    // The agent says "joining" from the moment it starts asking the portal; until the portal has
    // answered, the engineer has not been told anything, so the code view stays with its
    // "checking" button.
    if (local.submitting) return "code";
    var word = sessionWord();
    if (local.view === "code" && word !== "joining" && word !== "connected") return "code";
    if (word === "joining" || word === "connected" || word === "ended") return "session";
    if (word === "refused" || word === "expired" || word === "error") return "error";
    return "code";
  }

  function render() {
    var view = currentView();
    for (var i = 0; i < VIEWS.length; i++) $("view-" + VIEWS[i]).hidden = VIEWS[i] !== view;
    if (view === "terms") renderTerms();
    else if (view === "code") renderCode();
    else if (view === "session") renderSession();
    else if (view === "error") renderError();
    renderFooter();
  }

  function renderTerms() {
    var ticked = $("agree").checked;
    var btn = $("btn-continue");
    btn.disabled = !ticked || local.accepting;
    setTitle(btn, ticked ? "terms.continueTitle" : "terms.continueDisabled");
    var link = $("terms-link");
    var url = state && typeof state.termsUrl === "string" ? state.termsUrl : "";
    link.hidden = url === "";
    if (!link.hidden) link.href = url;
  }

  function renderCode() {
    var nine = digits($("code").value).length === 9;
    var btn = $("btn-join");
    btn.disabled = !nine || local.submitting;
    setTitle(btn, nine ? "code.submitTitle" : "code.submitDisabled");
    setText($("btn-join-label"), local.submitting ? "code.sending" : "code.submit");
  }

  function renderSession() {
    var word = local.quitting ? "stopping" : sessionWord();
    var control = !!state && state.capability === "control";
    $("status").className = "status is-" + word;
    var icon = "i-link";
    var h = "session.joining.h";
    var p = "session.joining.p";
    if (word === "connected") {
      icon = "i-check";
      h = "session.connected.h";
      p = control ? "session.control.p" : "session.view.p";
    } else if (word === "ended") {
      icon = "i-check";
      h = "session.ended.h";
      p = "session.ended.p";
    } else if (word === "stopping") {
      icon = "i-power";
      h = "stopping.h";
      p = "stopping.p";
    }
    setIcon($("status-use"), icon);
    var heading = $("status-h");
    // Rewriting the same text would make screen readers announce it again on every poll.
    if (heading.dataset.i18n !== h) setText(heading, h);
    setText($("status-p"), p);
    $("cap-pill").hidden = word !== "connected";
    setIcon($("cap-use"), control ? "i-pointer" : "i-eye");
    setText($("cap-text"), control ? "session.cap.control" : "session.cap.view");
    $("btn-stop").hidden = !(word === "joining" || word === "connected");
    $("btn-again").hidden = word !== "ended";
    $("btn-close").hidden = word !== "ended";
  }

  function renderError() {
    var e = local.err;
    var reason = (e && e.reason) || (state && state.reason) || "";
    var kind = (e && e.kind) || (state && state.session) || "error";
    var message = (e && e.message) || (state && state.message) || "";
    var texts = "error.error";
    if (KNOWN.indexOf(reason) >= 0) texts = "reason." + reason;
    else if (kind === "refused" || kind === "expired") texts = "error." + kind;
    setText($("err-h"), texts + ".h");
    var body = $("err-p");
    if (texts === "reason.refused" || texts === "error.refused") {
      delete body.dataset.i18n;
      body.textContent = refusedBody(message);
    } else {
      setText(body, texts + ".p");
    }
    var icon = "i-circle-alert";
    var tone = "bad";
    if (texts === "reason.unreachable") { icon = "i-wifi-off"; tone = "warn"; }
    else if (texts === "reason.busy") { icon = "i-clock"; tone = "warn"; }
    else if (texts === "reason.empty") { icon = "i-circle-alert"; tone = "warn"; }
    else if (texts === "error.expired") { icon = "i-clock"; tone = "warn"; }
    setIcon($("err-use"), icon);
    $("err-icon").className = "big-icon big-icon-" + tone;
  }

  // Only a refusal carries a sentence worth more than the catalogue's: the portal's own word on
  // why this code failed. It is English, so it is shown only to an English window.
  function refusedBody(message) {
    return message && isEnglish() ? message : t("error.refused.p");
  }

  function isEnglish() {
    return (document.documentElement.lang || "").indexOf("en") === 0;
  }

  function renderFooter() {
    if (!state) return;
    if (typeof state.device === "string" && state.device) $("device").textContent = state.device;
    $("version").textContent = typeof state.version === "string" ? state.version : "";
    var link = $("portal");
    var url = typeof state.portal === "string" ? state.portal : "";
    link.hidden = url === "";
    if (link.hidden) return;
    link.href = url;
    var host;
    try {
      host = new URL(url).host || url;
    } catch (err) {
      host = url;
    }
    $("portal-host").textContent = host;
  }

  function showFieldError(id, key) {
    var el = $(id);
    if (key) {
      setText(el, key);
      el.hidden = false;
    } else {
      el.hidden = true;
      delete el.dataset.i18n;
      el.textContent = "";
    }
  }

  function onCodeInput() {
    var input = $("code");
    var before = digits(input.value.slice(0, input.selectionStart || 0)).length;
    input.value = group(digits(input.value));
    // Put the caret back after the same number of digits, past the spaces that grouping adds.
    var pos = 0;
    var seen = 0;
    while (pos < input.value.length && seen < before) {
      if (input.value.charAt(pos) !== " ") seen++;
      pos++;
    }
    try {
      input.setSelectionRange(pos, pos);
    } catch (err) { /* a field without the focus has no caret to keep */ }
    input.removeAttribute("aria-invalid");
    showFieldError("code-error", "");
    renderCode();
  }

  function acceptTerms() {
    if (!$("agree").checked || local.accepting) return;
    local.accepting = true;
    render();
    api("POST", "/api/terms", { accepted: true }).then(function (res) {
      local.accepting = false;
      if (res && res.ok === true) {
        local.terms = true;
        showFieldError("terms-error", "");
        render();
        setTimeout(function () { $("code").focus(); }, 50);
        pollNow();
      } else {
        showAgentText("terms-error", res && res.message);
        render();
      }
    }, function () {
      local.accepting = false;
      showFieldError("terms-error", "error.error.p");
      render();
    });
  }

  // The agent's sentences are English; any other window shows the catalogue's general text.
  function showAgentText(id, message) {
    var el = $(id);
    if (typeof message === "string" && message && isEnglish()) {
      delete el.dataset.i18n;
      el.textContent = message;
      el.hidden = false;
    } else {
      showFieldError(id, "error.error.p");
    }
  }

  function join(ev) {
    ev.preventDefault();
    var input = $("code");
    var d = digits(input.value);
    if (d.length !== 9) {
      input.setAttribute("aria-invalid", "true");
      showFieldError("code-error", "code.invalid");
      input.focus();
      return;
    }
    if (local.submitting) return;
    local.submitting = true;
    render();
    api("POST", "/api/join", { caseNumber: $("case").value.trim(), code: d }).then(function (res) {
      local.submitting = false;
      local.view = "";
      if (res && res.ok === true) {
        local.err = null;
        clearTimeout(optimisticTimer);
        // An accepted code whose session could not be registered here says so at once; showing
        // "your engineer has been told" for six seconds first would be untrue.
        local.optimistic = res.session !== "error";
        if (local.optimistic) {
          optimisticTimer = setTimeout(function () {
            local.optimistic = false;
            render();
          }, OPTIMISTIC_MS);
        }
      } else {
        local.err = {
          kind: "refused",
          reason: res && typeof res.reason === "string" ? res.reason : "",
          message: res && typeof res.message === "string" ? res.message : ""
        };
      }
      render();
      focusView();
      pollNow();
    }, function () {
      local.submitting = false;
      local.err = { kind: "error", reason: "", message: "" };
      render();
      focusView();
    });
  }

  // The button that had the focus is hidden when the view changes; give the focus to the new
  // view's main control, so a keyboard user goes on from there.
  function focusView() {
    var view = currentView();
    if (view === "error") $("btn-retry").focus();
    else if (view === "session" && !$("btn-stop").hidden) $("btn-stop").focus();
  }

  function backToCode() {
    local.err = null;
    local.view = "code";
    local.optimistic = false;
    clearTimeout(optimisticTimer);
    var input = $("code");
    input.value = "";
    input.removeAttribute("aria-invalid");
    showFieldError("code-error", "");
    render();
    input.focus();
  }

  function toggleCase() {
    var btn = $("btn-case");
    var open = btn.getAttribute("aria-expanded") !== "true";
    btn.setAttribute("aria-expanded", open ? "true" : "false");
    $("case-wrap").hidden = !open;
    setText($("btn-case-label"), open ? "code.caseHide" : "code.caseToggle");
    if (open) $("case").focus();
  }

  function askStop() {
    var dlg = $("confirm");
    if (typeof dlg.showModal === "function") {
      dlg.showModal();
      $("btn-keep").focus();
    } else if (window.confirm(t("confirm.p"))) {
      doQuit();
    }
  }

  function closeDialog() {
    var dlg = $("confirm");
    if (dlg.open && typeof dlg.close === "function") dlg.close();
  }

  function doQuit() {
    if (local.quitting || local.stopped) return;
    closeDialog();
    local.quitting = true;
    render();
    var done = function () {
      clearTimeout(pollTimer);
      local.quitting = false;
      local.stopped = true;
      render();
    };
    // keepalive lets the request outlive a tab that is being closed; a beacon could not carry
    // the token header.
    api("POST", "/api/quit", {}, { keepalive: true }).then(done, done);
  }

  function copyDevice() {
    var text = state && typeof state.device === "string" && state.device ? state.device : $("device").textContent;
    if (!text) return;
    var copied = function () {
      var btn = $("btn-copy");
      btn.classList.add("is-done");
      setIcon($("copy-use"), "i-check");
      setText($("copied"), "footer.copied");
      clearTimeout(copiedTimer);
      copiedTimer = setTimeout(function () {
        btn.classList.remove("is-done");
        setIcon($("copy-use"), "i-copy");
        showCopied("");
      }, COPIED_MS);
    };
    if (navigator.clipboard && typeof navigator.clipboard.writeText === "function") {
      navigator.clipboard.writeText(text).then(copied, function () {
        if (copyByCommand(text)) copied();
      });
    } else if (copyByCommand(text)) {
      copied();
    }
  }

  function showCopied(key) {
    var el = $("copied");
    if (key) {
      setText(el, key);
    } else {
      delete el.dataset.i18n;
      el.textContent = "";
    }
  }

  // For browsers without the clipboard interface (or that refuse it): the old copy command on a
  // selection in a text area that nobody sees.
  function copyByCommand(text) {
    var area = document.createElement("textarea");
    area.value = text;
    area.readOnly = true;
    area.setAttribute("aria-hidden", "true");
    area.style.position = "fixed";
    area.style.top = "0";
    area.style.left = "0";
    area.style.opacity = "0";
    document.body.appendChild(area);
    var focused = document.activeElement;
    area.select();
    var ok = false;
    try {
      ok = document.execCommand("copy");
    } catch (err) {
      ok = false;
    }
    document.body.removeChild(area);
    if (focused && typeof focused.focus === "function") focused.focus();
    return ok;
  }

  function pollNow() {
    clearTimeout(pollTimer);
    poll();
  }

  function schedule(ms) {
    clearTimeout(pollTimer);
    if (!local.stopped) pollTimer = setTimeout(poll, ms);
  }

  function poll() {
    if (local.stopped) return;
    takeState(api("GET", "/api/state"));
  }

  // Handles the answer to one state request, and schedules the next.
  function takeState(request) {
    request.then(function (res) {
      if (!res || typeof res !== "object" || typeof res.session !== "string") throw new Error("no state");
      failures = 0;
      local.closed = false;
      onState(res);
      schedule(POLL_MS);
    }).catch(function () {
      if (local.stopped) return;
      failures++;
      if (failures >= 2 && !local.quitting) {
        local.closed = true;
        render();
      }
      schedule(failures >= 2 ? SLOW_MS : POLL_MS);
    });
  }

  function onState(next) {
    var first = state === null;
    state = next;
    if (next.session === "joining" || next.session === "connected") {
      local.optimistic = false;
      local.view = "";
      local.err = null;
    }
    if (next.acceptedTerms) local.terms = false;
    // The agent remembers the language chosen in an earlier run; a choice made in this browser
    // wins over it.
    if (first && typeof next.lang === "string" && next.lang !== "en" && has(dict, next.lang) && !storedLang()) {
      setLang(next.lang, false);
    }
    render();
    if (first && currentView() === "code") $("code").focus();
  }

  function bind() {
    $("lang").addEventListener("change", function () { setLang($("lang").value, true); });
    $("agree").addEventListener("change", render);
    $("btn-continue").addEventListener("click", acceptTerms);
    $("code").addEventListener("input", onCodeInput);
    $("join-form").addEventListener("submit", join);
    $("btn-case").addEventListener("click", toggleCase);
    $("btn-stop").addEventListener("click", askStop);
    $("btn-keep").addEventListener("click", closeDialog);
    $("btn-confirm-stop").addEventListener("click", doQuit);
    $("btn-close").addEventListener("click", doQuit);
    $("btn-again").addEventListener("click", backToCode);
    $("btn-retry").addEventListener("click", backToCode);
    $("btn-copy").addEventListener("click", copyDevice);
    // A click on the backdrop lands on the dialog element itself, outside its content box.
    $("confirm").addEventListener("click", function (ev) {
      var dlg = $("confirm");
      if (ev.target !== dlg) return;
      var r = dlg.getBoundingClientRect();
      if (ev.clientX < r.left || ev.clientX > r.right || ev.clientY < r.top || ev.clientY > r.bottom) closeDialog();
    });
  }

  function boot() {
    // The first state is asked for together with the catalogue: the window shows nothing useful
    // before it has both, and asked one after the other they cost a round trip more. Its failure
    // is taken by takeState below, once the catalogue is in.
    var firstState = api("GET", "/api/state");
    firstState.catch(function () {});
    fetch("i18n.json", { cache: "no-store", credentials: "same-origin" })
      .then(function (res) { return res.json(); })
      .then(function (data) {
        if (data && typeof data === "object" && data.en && typeof data.en === "object") dict = data;
      })
      .catch(function () { /* without a catalogue the keys stand in for the texts */ })
      .then(function () {
        lang = pickLang();
        buildPicker(false);
        applyI18n();
        bind();
        render();
        takeState(firstState);
        // After the first state has been shown, whether it came or not.
        var fillPicker = function () { setTimeout(function () { buildPicker(true); }, 0); };
        firstState.then(fillPicker, fillPicker);
      });
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", boot);
  else boot();
})();

// KEST Corvane window script: polls the agent on its own origin, shows one view at a time and
// sends the terms, the language, the code and the quit request. No framework and no inline
// handlers, so the page's content policy can refuse every script but this file and the token line.
(function () {
  "use strict";

  var TOKEN = typeof window.CORVANE_TOKEN === "string" ? window.CORVANE_TOKEN : "";
  // The token leaves the address bar as soon as the page has it. A reload asks for the page
  // without it, and the agent's answer to that takes it from this tab's own storage and asks
  // again with it. Where storage is refused, the address keeps the token so that a reload works.
  try {
    if (TOKEN) {
      window.sessionStorage.setItem("corvane.t", TOKEN);
      if (window.location.search) window.history.replaceState(window.history.state, "", "/");
    }
  } catch (e) { /* the address keeps the token */ }
  var POLL_MS = 1500;
  // After two failed polls in a row the agent is probably gone; ask less often until it answers.
  var SLOW_MS = 3000;
  // How long an accepted join shows the session view even if a poll still says otherwise: the
  // agent's state may lag the answer by one poll.
  var OPTIMISTIC_MS = 6000;
  var COPIED_MS = 2000;
  var LS_LANG = "corvane.lang";
  var VIEWS = ["loading", "terms", "code", "session", "error", "closed", "stopped"];

  // The catalogue (i18n.json): its members are the window's languages.
  var dict = { en: {} };
  // What each view shows for a state (views.json), the table the agent fills the first paint from.
  var table = {};
  var lang = "en";
  var state = null;
  var failures = 0;
  var pollTimer = 0;
  var copiedTimer = 0;
  var optimisticTimer = 0;
  // Polls are numbered as they are sent. An answer older than one already taken, or sent before
  // a join was answered, is dropped: it would show a view that the next answer takes back.
  var pollSeq = 0;
  var takenSeq = 0;
  // The first poll number whose answer ends the optimistic session view (0: none pending).
  var optimisticEnd = 0;
  // The view that the last render showed, for the focus rule in settleFocus.
  var shownView = "";
  // The view that the agent chose when it served the page, shown until the first state is in.
  var pageView = "";
  // The catalogue, fetched once it is asked for (loadCatalogue): after the first paint, or sooner
  // when the picker is opened.
  var askForCatalogue;
  var catalogue = new Promise(function (resolve) { askForCatalogue = resolve; }).then(fetchCatalogue);
  var local = {
    view: "",
    submitting: false,
    awaiting: false,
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

  // The look of `key` in a group of the table, else the group's "*" (unless fallBack is false).
  function look(group, key, fallBack) {
    var g = has(table, group) ? table[group] : null;
    if (has(g, key)) return g[key];
    if (fallBack !== false && has(g, "*")) return g["*"];
    return null;
  }
  function str(obj, key) {
    return has(obj, key) && typeof obj[key] === "string" ? obj[key] : "";
  }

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
    root.dir = str(dict[lang], "lang.dir") === "rtl" ? "rtl" : "ltr";
    document.title = t("app.title");
    var nodes = document.querySelectorAll("[data-i18n],[data-i18n-title],[data-i18n-aria],[data-i18n-ph]");
    for (var i = 0; i < nodes.length; i++) {
      var el = nodes[i];
      if (el.dataset.i18n) writeText(el, t(el.dataset.i18n));
      if (el.dataset.i18nTitle) el.title = t(el.dataset.i18nTitle);
      if (el.dataset.i18nAria) el.setAttribute("aria-label", t(el.dataset.i18nAria));
      if (el.dataset.i18nPh) el.placeholder = t(el.dataset.i18nPh);
    }
    if ($("btn-case").getAttribute("aria-expanded") === "true") setText($("btn-case-label"), "code.caseHide");
  }

  // Sets an element's catalogue key and text together, so a later applyI18n keeps the choice.
  function setText(el, key) {
    el.dataset.i18n = key;
    writeText(el, t(key));
  }
  // A text outside the catalogue (the portal's own sentence); applyI18n leaves it alone.
  function setPlainText(el, value) {
    delete el.dataset.i18n;
    writeText(el, value);
  }
  // Every render writes every text, but a live region or an alert announces each write, even of
  // the same words: so only a text that differs is written.
  function writeText(el, value) {
    if (el.textContent !== value) el.textContent = value;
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

  // The agent wrote the page in the customer's chosen language, else the browser's; only a choice
  // that this browser stored and the agent does not know of can still change it.
  function pickLang() {
    var stored = storedLang();
    if (stored && has(dict, stored)) return stored;
    var served = document.documentElement.lang;
    if (served && has(dict, served)) return served;
    return "en";
  }

  // The agent served the picker with the catalogue's languages, so it is whole from the start;
  // the list is built again from the catalogue, in the same order of codes.
  function buildPicker() {
    var codes = Object.keys(dict).sort();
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
  }

  function setLang(code, persist) {
    if (!has(dict, code)) return;
    lang = code;
    $("lang").value = code;
    // The current view first, then the rest of the page: an alert on view takes the new
    // language's text in one write, not the catalogue's and then the portal's.
    render();
    applyI18n();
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

  // The agent is asking the portal about a code, sent from this tab or another.
  function checking() {
    return local.submitting || (!!state && state.checking === true);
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
    if (!state) return pageView || "loading";
    if (!state.acceptedTerms && !local.terms) return "terms";
    if (local.err) return "error";
    // The agent says "joining" from the moment it starts asking the portal; until the portal has
    // answered, the engineer has not been told anything, so the code view stays with its
    // "checking" button.
    if (checking() || local.awaiting) return "code";
    var word = sessionWord();
    if (local.view === "code" && word !== "joining" && word !== "connected") return "code";
    var view = look("views", word);
    return typeof view === "string" && VIEWS.indexOf(view) >= 0 ? view : "code";
  }

  function render() {
    var view = currentView();
    var before = document.activeElement;
    // The stop dialog belongs to the session view; a poll that brings another view closes it.
    if (view !== "session") closeDialog();
    // Filled before it is shown: an alert that appears is read out once as it stands, and a
    // text changed after that would be read again.
    if (view === "terms") renderTerms();
    else if (view === "code") renderCode();
    else if (view === "session") renderSession();
    else if (view === "error") renderError();
    else if (view === "closed") renderSupport("closed-support");
    for (var i = 0; i < VIEWS.length; i++) {
      var section = $("view-" + VIEWS[i]);
      if (section.hidden !== (VIEWS[i] !== view)) section.hidden = VIEWS[i] !== view;
    }
    renderFooter();
    renderNews(view);
    settleFocus(view, before);
  }

  // What a screen reader is told, once: that a code is being checked, and then the session with
  // what the engineer may do. An error is told by its own alert. Written only when it changes,
  // and emptied in between, so that the next check is told again.
  function renderNews(view) {
    // Lost contact is told by the closed view's alert; when the agent answers again, the session
    // it tells of is the one already told.
    if (view === "closed") return;
    var parts = [];
    if (view === "code" && checking()) {
      parts.push(t("code.checking"));
    } else if (view === "session" && (local.quitting || sessionConfirmed())) {
      parts.push($("status-h").textContent);
      if (!$("cap-p").hidden) parts.push($("cap-p").textContent);
    }
    var news = $("news");
    var text = parts.join(" ");
    if (news.dataset.said === text) return;
    news.dataset.said = text;
    news.textContent = "";
    for (var i = 0; i < parts.length; i++) {
      var span = document.createElement("span");
      span.textContent = (i ? " " : "") + parts[i];
      news.appendChild(span);
    }
  }

  // The session view shows the agent's own word, not one taken from the join's answer alone.
  function sessionConfirmed() {
    return !!state && state.session === sessionWord() && state.checking !== true;
  }

  // One rule for the focus, whatever changed the view (a click, a poll, a timer): on a new view,
  // or when the element that had the focus has just been hidden, the view's own first stop gets
  // it. Otherwise the focus stays where the customer put it, also on the page itself, since a
  // screen reader reading the page has it there.
  function settleFocus(view, before) {
    var changed = view !== shownView;
    shownView = view;
    var lost = !!before && before !== document.body && !isShown(before);
    if (!changed && !lost) return;
    var target = focusTarget(view);
    if (target && document.activeElement !== target) target.focus();
  }

  function isShown(el) {
    return el.getClientRects().length > 0;
  }

  // The first control of a view, or its heading (focusable by script only) where it has none or
  // where the view is news to be read first.
  function focusTarget(view) {
    if (view === "terms") return $("terms-h");
    if (view === "code") return $("code");
    if (view === "error") return $("btn-retry");
    if (view === "closed") return $("closed-h");
    if (view === "stopped") return $("stopped-h");
    if (view === "session") {
      if (!$("btn-stop").hidden) return $("btn-stop");
      if (!$("btn-again").hidden) return $("btn-again");
      return $("status-h");
    }
    return null;
  }

  function renderTerms() {
    var ticked = $("agree").checked;
    var btn = $("btn-continue");
    // While the answer is being sent the button keeps the focus, so that a failure is told to a
    // customer who is still on it; a disabled button would drop the focus to the page.
    btn.disabled = !ticked;
    if (local.accepting) btn.setAttribute("aria-disabled", "true");
    else btn.removeAttribute("aria-disabled");
    setTitle(btn, ticked ? "terms.continueTitle" : "terms.continueDisabled");
    // Until the first state the link stays as the agent served it.
    if (!state) return;
    var link = $("terms-link");
    var url = typeof state.termsUrl === "string" ? state.termsUrl : "";
    link.hidden = url === "";
    if (!link.hidden) link.href = url;
  }

  // The button only looks and reads as disabled: a truly disabled submit button would keep Enter
  // in the code field from submitting the form, and so from saying what is wrong with the code.
  function renderCode() {
    var nine = digits($("code").value).length === 9;
    var busy = checking() || local.awaiting;
    var l = look("code", busy ? "checking" : "") || {};
    var btn = $("btn-join");
    btn.disabled = false;
    if (!nine || busy) btn.setAttribute("aria-disabled", "true");
    else btn.removeAttribute("aria-disabled");
    setTitle(btn, nine ? "code.submitTitle" : "code.submitDisabled");
    setText($("btn-join-label"), str(l, "button"));
    var status = $("code-status");
    status.hidden = !str(l, "status");
    if (!status.hidden) setText(status, str(l, "status"));
  }

  function renderSession() {
    var word = local.quitting ? "stopping" : sessionWord();
    var l = look("session", word) || {};
    var cap = look("capability", state && typeof state.capability === "string" ? state.capability : "") || {};
    // What the engineer may do is the agent's word on the accepted code, so it waits for a state
    // that says so rather than show the capability of an earlier one.
    var withCapability = l.capability === true && !local.quitting && sessionConfirmed();
    var buttons = Array.isArray(l.buttons) ? l.buttons : [];
    $("status").className = "status is-" + word;
    setIcon($("status-use"), str(l, "icon"));
    setText($("status-h"), str(l, "h"));
    var p = $("status-p");
    p.hidden = !str(l, "p");
    if (!p.hidden) setText(p, str(l, "p"));
    var company = withCapability && typeof state.company === "string" ? state.company : "";
    var caseNumber = withCapability && typeof state["case"] === "string" ? state["case"] : "";
    $("who").hidden = !company && !caseNumber;
    $("who-company-row").hidden = !company;
    writeText($("who-company"), company);
    $("who-case-row").hidden = !caseNumber;
    writeText($("who-case"), caseNumber);
    $("cap-pill").hidden = !withCapability;
    setIcon($("cap-use"), str(cap, "icon"));
    setText($("cap-text"), str(cap, "pill"));
    $("cap-p").hidden = !withCapability;
    setText($("cap-p"), str(cap, "p"));
    $("btn-stop").hidden = buttons.indexOf("btn-stop") < 0;
    $("btn-again").hidden = buttons.indexOf("btn-again") < 0;
    $("btn-close").hidden = buttons.indexOf("btn-close") < 0;
  }

  function renderError() {
    var e = local.err;
    var reason = (e && e.reason) || (state && state.reason) || "";
    var kind = (e && e.kind) || (state && state.session) || "error";
    var message = (e && e.message) || (state && state.message) || "";
    var l = look("reason", reason, false) || look("kind", kind) || {};
    setText($("err-h"), str(l, "h"));
    var body = $("err-p");
    // Only a refusal carries a sentence worth more than the catalogue's: the portal's own word on
    // why this code failed. It is English, so it is shown only to an English window.
    if (l.sentence === true && message && isEnglish()) setPlainText(body, message);
    else setText(body, str(l, "p"));
    setIcon($("err-use"), str(l, "icon"));
    $("err-icon").className = "big-icon big-icon-" + str(l, "tone");
    renderSupport("err-support");
  }

  // Whom to call, as the agent's configuration names it, as text.
  function renderSupport(id) {
    var support = state && typeof state.support === "string" ? state.support : "";
    $(id).hidden = !support;
    writeText($(id + "-text"), support);
  }

  function isEnglish() {
    return lang.indexOf("en") === 0;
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
      setPlainText(el, "");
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
        pollNow();
      } else {
        showFieldError("terms-error", "terms.saveError");
        render();
      }
    }, function () {
      local.accepting = false;
      // The answer was not saved either way; when the agent is gone, the polls say so next.
      showFieldError("terms-error", "terms.saveError");
      render();
    });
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
      // Polls sent while the portal was asked know nothing of this answer.
      takenSeq = pollSeq;
      clearTimeout(optimisticTimer);
      optimisticEnd = 0;
      if (res && res.ok === true) {
        local.err = null;
        // An accepted code whose session could not be registered here: the state says why, so
        // the page waits for it rather than tell "your engineer has been told" for a moment.
        local.awaiting = res.session === "error";
        local.optimistic = !local.awaiting;
        if (local.optimistic) optimisticTimer = setTimeout(endOptimistic, OPTIMISTIC_MS);
      } else {
        var reason = res && typeof res.reason === "string" ? res.reason : "";
        // Only a refusal is about the code; a reason the page does not know is a failure to
        // start, not a verdict on the code.
        local.err = {
          kind: reason === "" || reason === "refused" ? "refused" : "error",
          reason: reason,
          message: res && typeof res.message === "string" ? res.message : ""
        };
      }
      render();
      pollNow();
    }, function () {
      local.submitting = false;
      takenSeq = pollSeq;
      local.err = { kind: "error", reason: "", message: "" };
      render();
      pollNow();
    });
  }

  // The session view shown on the join's word alone ends with the answer to a poll sent from now
  // on, never on an older state: that would show the code view for one poll.
  function endOptimistic() {
    optimisticEnd = pollSeq + 1;
    pollNow();
  }

  function backToCode() {
    local.err = null;
    local.view = "code";
    local.optimistic = false;
    clearTimeout(optimisticTimer);
    optimisticEnd = 0;
    var input = $("code");
    input.value = "";
    input.removeAttribute("aria-invalid");
    showFieldError("code-error", "");
    render();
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
        setPlainText($("copied"), "");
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
    takeState(api("GET", "/api/state"), ++pollSeq);
  }

  // Handles the answer to state request number seq, and schedules the next. An answer older
  // than one already handled is dropped.
  function takeState(request, seq) {
    request.then(function (res) {
      if (seq <= takenSeq) return;
      takenSeq = seq;
      if (!res || typeof res !== "object" || typeof res.session !== "string") {
        pollFailed();
        return;
      }
      failures = 0;
      local.closed = false;
      onState(res, seq);
      schedule(POLL_MS);
    }, function () {
      if (seq <= takenSeq) return;
      takenSeq = seq;
      pollFailed();
    });
  }

  function pollFailed() {
    if (local.stopped) return;
    failures++;
    if (failures >= 2 && !local.quitting) {
      local.closed = true;
      render();
    }
    schedule(failures >= 2 ? SLOW_MS : POLL_MS);
  }

  function onState(next, seq) {
    state = next;
    local.awaiting = false;
    if (optimisticEnd && seq >= optimisticEnd) {
      local.optimistic = false;
      optimisticEnd = 0;
    }
    if (next.session === "joining" || next.session === "connected") {
      local.optimistic = false;
      optimisticEnd = 0;
      local.view = "";
      local.err = null;
    }
    if (next.acceptedTerms) local.terms = false;
    render();
  }

  // The picker switches the page, and tells the agent, only when the customer commits to a
  // language: Enter, a click in the list, or leaving the picker with another language in it. The
  // arrow keys, Home, End and typed letters on the closed picker only move through the names (the
  // browser reports each step as a change within that key's own task), so that browsing neither
  // rewrites the page under a screen reader nor turns it right to left on the way past Urdu.
  // Escape puts the current language back.
  function bindPicker() {
    var select = $("lang");
    var keyTask = false;
    select.addEventListener("keydown", function (ev) {
      if (ev.key === "Enter") {
        // Taken here: Chromium would open the list on it as well.
        ev.preventDefault();
        commitPicker();
      } else if (ev.key === "Escape") {
        select.value = lang;
      } else {
        keyTask = true;
        setTimeout(function () { keyTask = false; }, 0);
      }
    });
    select.addEventListener("change", function () {
      if (!keyTask) commitPicker();
    });
    // Leaving the picker ends the key's task there and then: a hidden tab may run the reset above
    // only much later, and a choice made with the mouse after Tab must not count as browsing.
    select.addEventListener("blur", function () {
      keyTask = false;
      commitPicker();
    });
  }

  function commitPicker() {
    var code = $("lang").value;
    if (code !== lang) setLang(code, true);
  }

  function bind() {
    bindPicker();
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

  function fetchCatalogue() {
    // Never from the browser's cache, and never revalidated: a stored copy could only be one
    // that another server left for this address.
    var get = function (name) {
      return fetch(name, { cache: "no-store", credentials: "same-origin" })
        .then(function (res) { return res.json(); });
    };
    return Promise.all([
      get("i18n.json").then(function (data) {
        if (data && typeof data === "object" && data.en && typeof data.en === "object") dict = data;
      }).catch(function () { /* without a catalogue the keys stand in for the texts */ }),
      get("views.json").then(function (data) {
        if (data && typeof data === "object") table = data;
      }).catch(function () { /* without the table every state shows the code view */ })
    ]);
  }

  // Asks for the catalogue; only the first call fetches it.
  function loadCatalogue() {
    askForCatalogue();
  }

  // Runs fn once the browser has painted the page as it came: a frame's callbacks run just
  // before its paint, so a task queued from there runs after it. A tab that is not shown paints
  // nothing, and would hold the frame back until it is.
  function afterFirstPaint(fn) {
    if (document.visibilityState === "hidden" || typeof window.requestAnimationFrame !== "function") {
      setTimeout(fn, 0);
      return;
    }
    window.requestAnimationFrame(function () { setTimeout(fn, 0); });
  }

  function boot() {
    // The agent served the page with the view of its state shown and written in the customer's
    // language, so the first paint needs neither the state nor the catalogue. The script takes
    // over once it has both, writing the same texts, so that nothing moves: the state is asked
    // for at once, the catalogue after the first paint, or as soon as the picker is opened.
    for (var i = 0; i < VIEWS.length; i++) {
      if (!$("view-" + VIEWS[i]).hidden) pageView = VIEWS[i];
    }
    var firstState = api("GET", "/api/state");
    var firstSeq = ++pollSeq;
    firstState.catch(function () {});
    var picker = $("lang");
    picker.addEventListener("focus", loadCatalogue);
    picker.addEventListener("pointerdown", loadCatalogue);
    afterFirstPaint(loadCatalogue);
    catalogue.then(function () {
      // A language picked before the script took over counts as the customer's choice.
      var picked = picker.value;
      lang = pickLang();
      buildPicker();
      bind();
      if (picked !== document.documentElement.lang && has(dict, picked)) setLang(picked, true);
      else applyI18n();
      takeState(firstState, firstSeq);
    });
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", boot);
  else boot();
})();

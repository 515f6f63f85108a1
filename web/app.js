// KEST Corvane window script: polls the agent on its own origin, shows one view at a time and
// sends the terms, the code and the quit request. No framework; no inline handlers, so the
// page's content policy can refuse every script but this file and the token line.
(function () {
  "use strict";

  var TOKEN = typeof window.CORVANE_TOKEN === "string" ? window.CORVANE_TOKEN : "";
  var POLL_MS = 1500;
  // After two failed polls in a row the agent is probably gone; ask less often until it answers.
  var SLOW_MS = 3000;
  // How long an accepted join shows the session view even if a poll still says otherwise.
  var OPTIMISTIC_MS = 6000;
  var KNOWN = ["unreachable", "refused", "untrusted", "busy", "empty"];
  var VIEWS = ["loading", "terms", "code", "session", "error", "closed", "stopped"];

  var dict = { en: {} };
  var state = null;
  var failures = 0;
  var pollTimer = 0;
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

  function t(key) {
    var en = dict.en || {};
    return Object.prototype.hasOwnProperty.call(en, key) ? en[key] : key;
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
        if (Object.prototype.hasOwnProperty.call(extra, k)) init[k] = extra[k];
      }
    }
    return fetch(path, init).then(function (res) { return res.json(); });
  }

  function applyI18n() {
    document.title = t("app.title");
    var nodes = document.querySelectorAll("[data-i18n],[data-i18n-title],[data-i18n-aria],[data-i18n-ph]");
    for (var i = 0; i < nodes.length; i++) {
      var el = nodes[i];
      if (el.dataset.i18n) el.textContent = t(el.dataset.i18n);
      if (el.dataset.i18nTitle) el.title = t(el.dataset.i18nTitle);
      if (el.dataset.i18nAria) el.setAttribute("aria-label", t(el.dataset.i18nAria));
      if (el.dataset.i18nPh) el.placeholder = t(el.dataset.i18nPh);
    }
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
    $("status").className = "status is-" + word;
    var h = "session.joining.h";
    var p = "session.joining.p";
    if (word === "connected") {
      h = "session.connected.h";
      p = state && state.capability === "control" ? "session.control.p" : "session.view.p";
    } else if (word === "ended") {
      h = "session.ended.h";
      p = "session.ended.p";
    } else if (word === "stopping") {
      h = "stopping.h";
      p = "stopping.p";
    }
    var heading = $("status-h");
    // Rewriting the same text would make screen readers announce it again on every poll.
    if (heading.dataset.i18n !== h) setText(heading, h);
    setText($("status-p"), p);
    var pill = $("cap-pill");
    pill.hidden = word !== "connected";
    if (!pill.hidden) {
      pill.className = "pill";
      setText($("cap-text"), state && state.capability === "control" ? "session.cap.control" : "session.cap.view");
    }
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
    if (texts === "reason.refused" || texts === "error.refused") refusedBody(body, message);
    else setText(body, texts + ".p");
    var tone = "bad";
    if (texts === "reason.unreachable" || texts === "reason.busy" || texts === "reason.empty" ||
        texts === "error.expired") tone = "warn";
    $("err-icon").className = "big-icon big-icon-" + tone;
  }

  // Only a refusal carries a sentence worth more than the catalogue's: the portal's own word on
  // why this code failed. It is English, so it is shown only to an English window; the agent's
  // sentences for other reasons say no more than the catalogue and stay out of the page.
  function refusedBody(el, message) {
    if (message && (document.documentElement.lang || "").indexOf("en") === 0) {
      delete el.dataset.i18n;
      el.textContent = message;
    } else {
      setText(el, "error.refused.p");
    }
  }

  function renderFooter() {
    if (!state) return;
    if (typeof state.device === "string" && state.device) $("device").textContent = state.device;
    $("version").textContent = typeof state.version === "string" ? state.version : "";
    var link = $("portal");
    var url = typeof state.portal === "string" ? state.portal : "";
    link.hidden = url === "";
    if (!link.hidden) {
      link.href = url;
      try {
        link.textContent = new URL(url).host;
      } catch (err) {
        link.textContent = url;
      }
    }
  }

  function showFieldError(id, key) {
    var el = $(id);
    if (key) {
      setText(el, key);
      el.hidden = false;
    } else {
      el.hidden = true;
      el.textContent = "";
    }
  }

  function onCodeInput() {
    var input = $("code");
    var before = digits(input.value.slice(0, input.selectionStart || 0)).length;
    var d = digits(input.value);
    input.value = group(d);
    // Put the caret back after the same number of digits, past the spaces grouping adds.
    var pos = 0;
    var seen = 0;
    while (pos < input.value.length && seen < before) {
      if (/\d/.test(input.value.charAt(pos))) seen++;
      pos++;
    }
    try { input.setSelectionRange(pos, pos); } catch (err) { /* not focused */ }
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
        $("terms-error").hidden = true;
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

  function showAgentText(id, message) {
    var el = $(id);
    if (typeof message === "string" && message) {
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
      if (res && res.ok === true) {
        local.view = "";
        local.err = null;
        local.optimistic = true;
        clearTimeout(optimisticTimer);
        optimisticTimer = setTimeout(function () {
          local.optimistic = false;
          render();
        }, OPTIMISTIC_MS);
      } else {
        local.view = "";
        local.err = {
          kind: "refused",
          reason: res && typeof res.reason === "string" ? res.reason : "",
          message: res && typeof res.message === "string" ? res.message : ""
        };
      }
      render();
      pollNow();
    }, function () {
      local.submitting = false;
      local.err = { kind: "error", reason: "", message: "" };
      render();
    });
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
    // keepalive lets the request outlive a tab that is being closed; a beacon could not carry
    // the token header.
    var done = function () {
      clearTimeout(pollTimer);
      local.quitting = false;
      local.stopped = true;
      render();
    };
    api("POST", "/api/quit", {}, { keepalive: true }).then(done, done);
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
    api("GET", "/api/state").then(function (res) {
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
    render();
    if (first && currentView() === "code") $("code").focus();
  }

  function bind() {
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
    // A click on the backdrop lands on the dialog element itself, outside its content box.
    $("confirm").addEventListener("click", function (ev) {
      var dlg = $("confirm");
      if (ev.target !== dlg) return;
      var r = dlg.getBoundingClientRect();
      if (ev.clientX < r.left || ev.clientX > r.right || ev.clientY < r.top || ev.clientY > r.bottom) closeDialog();
    });
  }

  function boot() {
    fetch("i18n.json", { cache: "no-store", credentials: "same-origin" })
      .then(function (res) { return res.json(); })
      .then(function (data) {
        if (data && typeof data === "object" && data.en && typeof data.en === "object") dict = data;
      })
      .catch(function () { /* without a catalogue the keys stand in for the texts */ })
      .then(function () {
        applyI18n();
        bind();
        render();
        pollNow();
      });
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", boot);
  else boot();
})();

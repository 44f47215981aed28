// Entrance checker pages: theme, PIN keypad, htmx answer handling, camera and native scanner.
(function () {
  'use strict';

  var SCHEMES = ['noir-gold', 'sage-brass', 'terracotta-graphite', 'baltic-blue'];
  var PIN_MAX = 12;
  var PIN_MIN = 4;
  var PIN_DELAY_MS = 180;
  var SCAN_EVERY_MS = 250;
  var SCAN_FORGET_MS = 1500;
  var VALUE_MAX = 2048;
  // A login or a check that has had no answer after this long counts as lost on the network.
  var REQUEST_TIMEOUT_MS = 10000;
  // A check without an answer after this long is shown as waiting for the link, its code kept.
  var CHECK_QUIET_MS = 4000;
  // The waiting codes listed in the result area, oldest first; the count names them all.
  var WAITING_SHOWN = 10;

  // ---- Theme ---------------------------------------------------------------------------------------

  function applyTheme() {
    var root = document.documentElement;
    var mode = null;
    var scheme = null;
    try {
      mode = window.localStorage.getItem('norva-pos.theme_mode');
      scheme = window.localStorage.getItem('norva-pos.theme_scheme');
    } catch (e) {
      mode = null;
      scheme = null;
    }
    if (mode === 'light') root.classList.remove('dark');
    else root.classList.add('dark');
    root.setAttribute('data-scheme', SCHEMES.indexOf(scheme) >= 0 ? scheme : 'noir-gold');
  }

  // Submits a form through htmx, or as a plain form post without it.
  function submitForm(form) {
    if (window.htmx) window.htmx.trigger(form, 'submit');
    else form.submit();
  }

  // The element that made an htmx request, from an htmx event.
  function requestElement(evt) {
    return evt.detail && evt.detail.elt ? evt.detail.elt : evt.target;
  }

  // ---- PIN keypad ----------------------------------------------------------------------------------

  function setupPin(form) {
    if (form.dataset.pinReady) return;
    var field = form.querySelector('input[name="pin"]');
    if (!field) return;
    form.dataset.pinReady = '1';
    var pin = '';
    // The last PIN sent: typing it again sends nothing while the node has refused it. A PIN that met
    // a lock-out or got no answer was never judged, so it is forgotten then.
    var lastSubmitted = null;
    var inFlight = false;
    var timer = null;
    var lockedUntil = 0;
    var lockTimer = null;
    var dots = form.querySelectorAll('[data-pin-dot]');
    var status = form.querySelector('#login-status');

    function due() {
      return pin.length >= PIN_MIN && pin !== lastSubmitted && !inFlight;
    }

    function cancel() {
      if (timer !== null) {
        clearTimeout(timer);
        timer = null;
      }
    }

    function schedule() {
      cancel();
      if (!due()) return;
      timer = setTimeout(function () {
        timer = null;
        if (!due()) return;
        lastSubmitted = pin;
        inFlight = true;
        submitForm(form);
      }, PIN_DELAY_MS);
    }

    form.addEventListener('click', function (evt) {
      var key = evt.target.closest('[data-pin-digit],[data-pin-clear],[data-pin-delete]');
      if (!key || !form.contains(key)) return;
      evt.preventDefault();
      if (key.hasAttribute('data-pin-clear')) pin = '';
      else if (key.hasAttribute('data-pin-delete')) pin = pin.slice(0, -1);
      else if (pin.length < PIN_MAX) pin += key.getAttribute('data-pin-digit');
      inFlight = false;
      show();
      schedule();
    });

    function show() {
      field.value = pin;
      for (var i = 0; i < dots.length; i++) dots[i].classList.toggle('filled', i < pin.length);
    }

    // The status area shows one banner of the given text.
    function banner(text) {
      if (!status) return;
      var b = status.querySelector('.banner');
      if (!b) {
        status.textContent = '';
        b = document.createElement('div');
        b.className = 'banner danger';
        b.setAttribute('role', 'alert');
        status.appendChild(b);
      }
      b.textContent = text;
    }

    // Counts the lock-out down in the banner, once a second, until it has passed and the banner goes.
    // A PIN typed meanwhile is still sent: the node answers with the wait that is left.
    function lockFor(seconds) {
      if (lockTimer !== null) clearInterval(lockTimer);
      lockedUntil = Date.now() + seconds * 1000;
      var template = form.dataset.pinLocked || '';
      function tick() {
        var left = Math.ceil((lockedUntil - Date.now()) / 1000);
        if (left > 0) {
          if (template) banner(template.replace('{}', String(left)));
          return;
        }
        clearInterval(lockTimer);
        lockTimer = null;
        if (status) status.textContent = '';
      }
      tick();
      lockTimer = setInterval(tick, 1000);
    }

    document.addEventListener('htmx:afterRequest', function (evt) {
      if (requestElement(evt) !== form) return;
      inFlight = false;
      // A refused PIN (or no answer) leaves the pad empty for the next try; a login that went through
      // answers 204 and redirects. The 4xx answers are swapped in as content, so htmx does not flag
      // them: the status tells.
      var xhr = evt.detail && evt.detail.xhr;
      var code = xhr ? xhr.status : 0;
      if (code !== 429 && lockTimer !== null) {
        clearInterval(lockTimer);
        lockTimer = null;
      }
      if (code !== 0 && code < 400) return;
      cancel();
      if (code === 0) {
        lastSubmitted = null;
        banner(form.dataset.pinOffline || '');
      } else if (code === 429) {
        lastSubmitted = null;
        var wait = parseInt(xhr.getResponseHeader('Retry-After') || '', 10);
        if (wait > 0) lockFor(wait);
      }
      pin = '';
      show();
    });
  }

  // ---- Native scanner bridge -----------------------------------------------------------------------

  function nativeScanner() {
    var s = window.norvaScanner;
    if (s && typeof s.postMessage === 'function' && typeof s.addEventListener === 'function') return s;
    return null;
  }

  var activeCamera = null;
  var scannerListening = false;

  function listenToScanner(scanner) {
    if (scannerListening) return;
    scannerListening = true;
    scanner.addEventListener('message', function (evt) {
      var text = typeof evt === 'string' ? evt : evt && evt.data;
      if (typeof text !== 'string') return;
      var msg;
      try {
        msg = JSON.parse(text);
      } catch (e) {
        return;
      }
      if (!msg || msg.version !== 1 || typeof msg.type !== 'string') return;
      if (activeCamera) activeCamera.nativeMessage(msg);
    });
  }

  // ---- Camera --------------------------------------------------------------------------------------

  function setupCamera(root) {
    if (root.dataset.cameraReady) return;
    var button = root.querySelector('[data-camera-toggle]');
    var box = root.querySelector('[data-camera-box]');
    var video = box ? box.querySelector('video') : null;
    var form = root.querySelector('#checker-confirm-form');
    var input = root.querySelector('#checker-code');
    var status = root.querySelector('[data-camera-status]');
    if (!button || !box || !video || !form || !input || !status) return;
    root.dataset.cameraReady = '1';
    if (nativeScanner()) listenToScanner(nativeScanner());

    var text = {
      start: root.dataset.cameraStart || '',
      stop: root.dataset.cameraStop || '',
      secure: root.dataset.cameraSecure || '',
      unavailable: root.dataset.cameraUnavailable || '',
      denied: root.dataset.cameraDenied || '',
      running: root.dataset.cameraRunning || ''
    };
    var mode = 'stopped'; // 'stopped', 'native' or 'browser'
    var inFlight = false;
    var stream = null;
    var detector = null;
    var scanTimer = null;
    var remembered = null;
    var lastSeen = 0;

    function setStatus(message) {
      status.textContent = message;
    }

    function submitValue(value) {
      if (inFlight || typeof value !== 'string' || value.length === 0 || value.length > VALUE_MAX) return;
      inFlight = true;
      input.value = value;
      submitForm(form);
    }

    function stopTracks() {
      if (scanTimer !== null) {
        clearInterval(scanTimer);
        scanTimer = null;
      }
      if (stream) {
        stream.getTracks().forEach(function (track) {
          track.stop();
        });
        stream = null;
      }
      video.srcObject = null;
      detector = null;
      remembered = null;
    }

    function stop() {
      if (mode === 'native') {
        var scanner = nativeScanner();
        if (scanner) {
          try {
            scanner.postMessage(JSON.stringify({ type: 'scanner.stop', version: 1 }));
          } catch (e) {
            // the app is gone; nothing more to stop
          }
        }
      }
      stopTracks();
      mode = 'stopped';
      box.hidden = true;
      button.textContent = text.start;
    }

    function startNative(scanner) {
      listenToScanner(scanner);
      try {
        scanner.postMessage(JSON.stringify({ type: 'scanner.start', version: 1, formats: ['qr_code'] }));
      } catch (e) {
        mode = 'stopped';
        button.textContent = text.start;
        setStatus(text.unavailable);
        return;
      }
      mode = 'native';
      button.textContent = text.stop;
      setStatus(text.running);
    }

    function scanFrame() {
      if (mode !== 'browser' || !detector) return;
      detector.detect(video).then(function (codes) {
        var value = codes && codes.length > 0 && typeof codes[0].rawValue === 'string' ? codes[0].rawValue.trim() : '';
        var now = Date.now();
        if (!value) {
          if (now - lastSeen > SCAN_FORGET_MS) remembered = null;
          return;
        }
        lastSeen = now;
        if (!inFlight && value !== remembered) {
          remembered = value;
          submitValue(value);
        }
      }, function () {
        // a frame that could not be searched; the next one is tried
      });
    }

    function startBrowser() {
      if (!window.isSecureContext) {
        setStatus(text.secure);
        return;
      }
      if (!('BarcodeDetector' in window) || !navigator.mediaDevices || !navigator.mediaDevices.getUserMedia) {
        setStatus(text.unavailable);
        return;
      }
      mode = 'browser';
      navigator.mediaDevices
        .getUserMedia({ video: { facingMode: { ideal: 'environment' } }, audio: false })
        .then(function (media) {
          if (mode !== 'browser') {
            media.getTracks().forEach(function (track) {
              track.stop();
            });
            return null;
          }
          stream = media;
          video.srcObject = media;
          return video.play().then(function () {
            detector = new window.BarcodeDetector({ formats: ['qr_code'] });
            box.hidden = false;
            button.textContent = text.stop;
            setStatus(text.running);
            scanTimer = setInterval(scanFrame, SCAN_EVERY_MS);
          });
        })
        .catch(function () {
          stop();
          setStatus(text.denied);
        });
    }

    button.addEventListener('click', function (evt) {
      evt.preventDefault();
      if (mode !== 'stopped') {
        stop();
        return;
      }
      var scanner = nativeScanner();
      if (scanner) startNative(scanner);
      else startBrowser();
    });

    document.addEventListener('htmx:afterRequest', function (evt) {
      if (requestElement(evt) === form) inFlight = false;
    });

    var controller = {
      root: root,
      stop: stop,
      nativeMessage: function (msg) {
        if (mode === 'browser') return;
        mode = 'stopped';
        button.textContent = text.start;
        if (msg.type === 'scanner.result') {
          submitValue(msg.value);
        } else if (msg.type === 'scanner.error') {
          if (msg.reason === 'permission_denied') setStatus(text.denied);
          else if (msg.reason === 'cancelled') setStatus('');
          else setStatus(text.unavailable);
        }
      }
    };
    if (activeCamera && activeCamera.root !== root) activeCamera.stop();
    activeCamera = controller;
  }

  // ---- Ticket checks -------------------------------------------------------------------------------

  // Every scan waits here, oldest first, until the node has judged it: the first one is the check on
  // its way (or the one to send next), the others wait their turn. Only a judgement takes a scan off
  // the list: a result of the ticket, or the code refused as malformed. Any other answer (the session
  // gone, a refusal of the page, the node busy or failing, no answer at all) keeps it and every scan
  // behind it, and nothing behind it is sent first, so that nothing is lost or checked out of turn.
  //
  // Each scan has its own id, sent with every sending of it: the node journals the check under a
  // command made of that id and the code (not of the browser's device, which a browser that lost its
  // cookies no longer has), so a check sent again after its answer was lost (by the browser after a
  // reset, by the staff, after a restart of the node, from a tab opened again, after the cookies were
  // cleared) is answered with what the first one decided, never judged a second time.
  //
  // The list lives in the browser's local storage of the node's address under one name, whatever
  // device or session the browser holds: it outlives a new sign-in, a reload, the tab itself and the
  // loss of every cookie of the node, and every page of the node reads it. While a scan waits the page
  // asks before it is closed or left. A scan's code stays in the store only until the node has judged
  // it. Each scan keeps the employee signed in when it was made: another employee's sign-in shows those
  // scans with their times and sends them only once that employee confirms them, so the journal names
  // who let the guest in. Signed out, or once the page knows that its session has ended, the page names
  // each scan only by the end of its code that the guest's ticket prints: the whole code stays in the
  // store.
  var WAITING_KEY = 'norva-pos.checker_waiting';
  var RETRY_KEY = 'norva-pos.checker_reloaded_for';
  var BUSY_MAX_S = 60;
  // The session's end is looked at this often: a phone asleep wakes with its timers late.
  var SESSION_CHECK_MS = 1000;
  var waiting = []; // {code, scan, at: scan time in ms, by: the employee signed in at the scan}
  var sending = false; // the first waiting scan is on its way
  var sentScan = ''; // the id of the scan on its way
  var halted = false; // the last check was not judged: the scans wait for the button or the next scan
  var quiet = false; // the check on its way has had no answer for CHECK_QUIET_MS
  var resend = false; // the check on its way is being dropped, to be sent again at once
  var busyTimer = null; // the node asked to wait: the scans go on when it has passed
  var quietTimer = null;
  var answerStatus = 0; // the HTTP status of the last answer of the check form
  var answerRetry = ''; // its Retry-After header
  var keptCode = null; // the waiting code put back in the field
  var toConfirm = []; // the ids of the other employee's scans shown for confirmation
  var storeBroken = false; // the store refused a write: the scans wait in this page only
  var leaving = false; // the page goes on to another page of the node by itself: nothing to ask
  // The page's session as the node told it: the node last saw it no earlier than seen, and it ends
  // idleMs after that, and leftMs after the page was asked for (drawn) at the latest. Moments are
  // kept on both clocks of the page: the steady one, which a phone asleep stops, and the wall clock,
  // which a phone's owner may set back. Unknown (a page signed out) while idleMs is 0.
  var session = { drawn: null, seen: null, idleMs: 0, leftMs: 0 };
  var sessionOver = false; // the page knows that its session has ended: no whole code is shown

  // The page element that says how tickets print their codes and how long the session lasts.
  function pageRoot() {
    return document.querySelector('[data-code-prefix]');
  }

  // The tab's own storage: the reload guard of a refused check, and the list an earlier version of
  // the page kept there.
  function tabStorage() {
    try {
      return window.sessionStorage;
    } catch (e) {
      return null;
    }
  }

  function localStore() {
    try {
      return window.localStorage || null;
    } catch (e) {
      return null;
    }
  }

  // The browser's store of the door's waiting scans: {storage, key}, or null without one.
  function waitingStore() {
    var storage = storeBroken ? null : localStore();
    return storage ? { storage: storage, key: WAITING_KEY } : null;
  }

  // The names under which earlier versions of the page kept the scans, one per device of the browser
  // (a device the browser forgot with its cookies left its scans there).
  function oldStoreKeys(storage) {
    var keys = [];
    try {
      for (var i = 0; i < storage.length; i++) {
        var key = storage.key(i);
        if (key && key.indexOf(WAITING_KEY + '.') === 0) keys.push(key);
      }
    } catch (e) {
      return [];
    }
    return keys;
  }

  // The scans of a stored list that are well formed.
  function parseScans(text) {
    var list;
    try {
      list = JSON.parse(text || '[]');
    } catch (e) {
      list = [];
    }
    var out = [];
    if (!Array.isArray(list)) return out;
    for (var i = 0; i < list.length; i++) {
      var w = list[i];
      if (!w || typeof w.code !== 'string' || typeof w.scan !== 'string') continue;
      out.push({
        code: w.code,
        scan: w.scan,
        at: typeof w.at === 'number' ? w.at : 0,
        by: typeof w.by === 'string' ? w.by : ''
      });
    }
    return out;
  }

  // The list changed in the store and in the page at once. The store is read first, so that what
  // another tab of this door added or had judged meanwhile is neither lost nor sent back.
  function changeWaiting(change) {
    var store = waitingStore();
    var list = waiting.slice();
    if (store) {
      try {
        list = parseScans(store.storage.getItem(store.key));
      } catch (e) {
        store = null;
      }
    }
    change(list);
    waiting = list;
    if (!store) return;
    try {
      if (list.length === 0) store.storage.removeItem(store.key);
      else store.storage.setItem(store.key, JSON.stringify(list));
    } catch (e) {
      // a full or blocked store: the scans still wait in this page, and the page asks before it goes
      storeBroken = true;
    }
  }

  function indexOfScan(list, id) {
    for (var i = 0; i < list.length; i++) {
      if (list[i].scan === id) return i;
    }
    return -1;
  }

  // At page load: the scans that earlier versions of the page left elsewhere join the store, before
  // the ones it holds (they are older), and their old places are emptied once the store holds them.
  // Those kept in the tab come as made by no one known: they are shown for confirmation to whoever
  // signs in. Those kept under a device's name keep who made them and when.
  function loadWaiting() {
    var storage = localStore();
    var oldKeys = storage && !storeBroken ? oldStoreKeys(storage) : [];
    changeWaiting(function (list) {
      var tab = tabStorage();
      var old = [];
      try {
        old = parseScans(tab && tab.getItem(WAITING_KEY)).map(function (w) {
          return { code: w.code, scan: w.scan, at: 0, by: '' };
        });
      } catch (e) {
        old = [];
      }
      for (var k = 0; k < oldKeys.length; k++) {
        var kept = [];
        try {
          kept = parseScans(storage.getItem(oldKeys[k]));
        } catch (e) {
          kept = [];
        }
        old = old.concat(kept);
      }
      // Oldest first; sort keeps scans of the same time in their order.
      old.sort(function (x, y) {
        return x.at - y.at;
      });
      var adopted = [];
      for (var i = 0; i < old.length; i++) {
        if (indexOfScan(list, old[i].scan) < 0 && indexOfScan(adopted, old[i].scan) < 0) adopted.push(old[i]);
      }
      list.unshift.apply(list, adopted);
    });
    if (!waitingStore()) return;
    var tab = tabStorage();
    try {
      if (tab) tab.removeItem(WAITING_KEY);
      for (var j = 0; j < oldKeys.length; j++) storage.removeItem(oldKeys[j]);
    } catch (e) {
      // left where they were: the next page load adopts them again, each scan once
    }
  }

  // The employee signed in on this page (the node names them in the check form), or empty.
  function currentEmployee() {
    var form = checkForm();
    return form ? form.getAttribute('data-employee') || '' : '';
  }

  // A scan made while another employee (or no one known) was signed in.
  function madeByAnother(scan) {
    var me = currentEmployee();
    return !me || scan.by !== me;
  }

  // 16 random bytes in URL-safe Base64 without padding.
  function newScanID() {
    var bytes = new Uint8Array(16);
    window.crypto.getRandomValues(bytes);
    var text = '';
    for (var i = 0; i < bytes.length; i++) text += String.fromCharCode(bytes[i]);
    return window.btoa(text).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
  }

  // The end of a scanned code that the guest's ticket prints, as the result panels name a ticket:
  // the ticket number (the code without its QR prefix), cut to the paper's columns, its last
  // characters. Empty when the page does not say how tickets print.
  function printedEnd(code) {
    var root = pageRoot();
    if (!root) return '';
    var prefix = root.getAttribute('data-code-prefix') || '';
    var columns = parseInt(root.getAttribute('data-code-columns') || '', 10);
    var length = parseInt(root.getAttribute('data-code-end') || '', 10);
    if (!(columns > 0) || !(length > 0)) return '';
    var number = code.replace(/^[ \t\n\v\f\r]+|[ \t\n\v\f\r]+$/g, '');
    if (prefix && number.indexOf(prefix) === 0) number = number.slice(prefix.length);
    var chars = Array.from(number.replace(/^[ \t\n\v\f\r]+|[ \t\n\v\f\r]+$/g, '')).slice(0, columns);
    return chars.slice(Math.max(0, chars.length - length)).join('');
  }

  function twoDigits(n) {
    return (n < 10 ? '0' : '') + n;
  }

  function indexOfCode(code) {
    for (var i = 0; i < waiting.length; i++) {
      if (waiting[i].code === code) return i;
    }
    return -1;
  }

  function checkForm() {
    return document.getElementById('checker-confirm-form');
  }

  // The result area shows one panel: of kind 'checking' while a check is on its way, 'offline' while
  // checks wait without a judgement. It names the code being checked (or the waiting codes, oldest
  // first) and how many wait; a note replaces the panel's usual text. Once the session has ended the
  // codes are named by their printed ends only, and the waiting ones wait for the next sign-in.
  function panel(kind, note) {
    var area = document.getElementById('checker-result');
    var form = checkForm();
    if (!area || !form) return;
    if (sessionOver && kind === 'offline') {
      var title = (form.dataset.waitingText || '').replace('{}', String(waiting.length));
      area.textContent = '';
      area.appendChild(printedPanel('offline', 'alert', title, form.dataset.sessionText, waiting));
      return;
    }
    var box = document.createElement('div');
    box.className = 'result ' + kind;
    box.setAttribute('role', kind === 'offline' ? 'alert' : 'status');
    var title = document.createElement('h2');
    box.appendChild(title);
    if (kind === 'checking') {
      title.textContent = form.dataset.checkingTitle || '';
      if (waiting.length > 0) addLine(box, sessionOver ? printedName(waiting[0].code) : waiting[0].code);
    } else {
      title.textContent = form.dataset.offlineTitle || '';
      var text = document.createElement('p');
      text.textContent = note || form.dataset.offlineText || '';
      box.appendChild(text);
      addList(box, waiting, false);
    }
    if (kind === 'offline' || waiting.length > 1) addCount(box, form.dataset.waitingText);
    area.textContent = '';
    area.appendChild(box);
  }

  // A code as the page names it where the whole code is not to be shown: "…" and its printed end.
  function printedName(code) {
    var end = printedEnd(code);
    return end ? '\u2026' + end : '';
  }

  function addLine(box, code) {
    if (!code) return;
    var line = document.createElement('p');
    line.className = 'ticket-line';
    line.textContent = code;
    box.appendChild(line);
  }

  function addCount(box, template) {
    var count = document.createElement('p');
    count.className = 'waiting-count';
    count.textContent = (template || '').replace('{}', String(waiting.length));
    box.appendChild(count);
  }

  // The list of the scans, oldest first: each by its whole code, or (printed) where the whole code is
  // not to be shown, by the end of the code that the guest's ticket prints and the time of the scan.
  function addList(box, scans, printed) {
    if (scans.length === 0) return;
    var list = document.createElement('ol');
    list.className = 'waiting-codes';
    for (var i = 0; i < scans.length && i < WAITING_SHOWN; i++) {
      var item = document.createElement('li');
      list.appendChild(item);
      if (!printed) {
        item.textContent = scans[i].code;
        continue;
      }
      var end = printedEnd(scans[i].code);
      if (end) {
        var ref = document.createElement('span');
        ref.className = 'ticket-ref';
        ref.textContent = '\u2026' + end;
        item.appendChild(ref);
      }
      if (scans[i].at > 0) {
        var at = new Date(scans[i].at);
        var time = document.createElement('time');
        time.setAttribute('datetime', at.toISOString().replace(/\.\d+Z$/, 'Z'));
        time.textContent = twoDigits(at.getHours()) + ':' + twoDigits(at.getMinutes()) + ':' + twoDigits(at.getSeconds());
        if (end) item.appendChild(document.createTextNode(' '));
        item.appendChild(time);
      }
    }
    box.appendChild(list);
  }

  // Signed out or without a shift: the page lists the scans that wait, to go on after the sign-in.
  function showSignedOutWaiting() {
    var area = document.getElementById('checker-waiting');
    if (!area) return;
    area.textContent = '';
    area.hidden = waiting.length === 0;
    if (waiting.length === 0) return;
    var title = (area.dataset.waitingText || '').replace('{}', String(waiting.length));
    area.appendChild(printedPanel('offline', 'status', title, area.dataset.signinText, waiting));
  }

  // A panel of kind and role with its title, a text and the scans listed by their printed ends.
  function printedPanel(kind, role, title, text, scans) {
    var box = document.createElement('div');
    box.className = 'result ' + kind;
    box.setAttribute('role', role);
    var heading = document.createElement('h2');
    heading.textContent = title;
    box.appendChild(heading);
    var line = document.createElement('p');
    line.textContent = text || '';
    box.appendChild(line);
    addList(box, scans, true);
    return box;
  }

  // The first scans that wait were made under another employee: they are shown with their scan
  // times, and nothing is sent until the employee signed in now confirms them.
  function showToConfirm() {
    var area = document.getElementById('checker-result');
    var form = checkForm();
    if (!area || !form) return;
    var theirs = [];
    for (var i = 0; i < waiting.length; i++) {
      if (madeByAnother(waiting[i])) theirs.push(waiting[i]);
    }
    toConfirm = theirs.map(function (w) {
      return w.scan;
    });
    var title = (form.dataset.confirmTitle || '').replace('{}', String(theirs.length));
    var box = printedPanel('confirm', 'alert', title, form.dataset.confirmText, theirs);
    if (waiting.length > theirs.length) addCount(box, form.dataset.waitingText);
    var button = document.createElement('button');
    button.type = 'button';
    button.className = 'primary';
    button.setAttribute('data-confirm-scans', '');
    button.textContent = form.dataset.confirmAction || '';
    box.appendChild(button);
    area.textContent = '';
    area.appendChild(box);
  }

  // The tap of the employee signed in now: the scans shown become theirs, and go to the node in
  // their turn under this employee's session.
  function confirmScans() {
    var me = currentEmployee();
    if (!me || toConfirm.length === 0) return;
    var shown = toConfirm;
    toConfirm = [];
    changeWaiting(function (list) {
      for (var i = 0; i < list.length; i++) {
        if (shown.indexOf(list[i].scan) >= 0) list[i].by = me;
      }
    });
    halted = false;
    if (waiting.length > 0 && madeByAnother(waiting[0])) showToConfirm();
    else nextCheck();
  }

  // The oldest waiting code goes back into the field, selected: the button sends the waiting scans
  // again, and a new scan replaces it in the field and is checked after them. A code being typed is
  // left alone.
  function keepInField() {
    var input = document.getElementById('checker-code');
    if (sessionOver || !input || input.disabled || waiting.length === 0 || madeByAnother(waiting[0])) return;
    if (input.value !== '' && input.value !== keptCode) return;
    input.value = waiting[0].code;
    keptCode = waiting[0].code;
    input.focus();
    input.select();
  }

  // The field lets go of a kept code once it has been judged.
  function releaseField() {
    var input = document.getElementById('checker-code');
    if (input && keptCode !== null && input.value === keptCode) input.value = '';
    keptCode = null;
  }

  // ---- The page's session -------------------------------------------------------------------------

  // What the node said of the page's session when it drew the page: how long the session lasts unused
  // (data-session-idle-ms) and how long it has left at most (data-session-left-ms). The page counts
  // both on its own clock from the moment it asked for the page (the node saw the session after that),
  // and the idle time again from the sending of each request the node answered within the session: its
  // ends come no later than the node's. A signed-out page names neither.
  function readSession() {
    var root = pageRoot();
    var idle = root ? parseInt(root.getAttribute('data-session-idle-ms') || '', 10) : NaN;
    var left = root ? parseInt(root.getAttribute('data-session-left-ms') || '', 10) : NaN;
    if (!(idle > 0) || !(left >= 0)) return;
    // The page was asked for at the start of its navigation: the steady clock's zero.
    var origin = window.performance.timeOrigin || Date.now() - window.performance.now();
    var drawn = { steady: 0, wall: origin };
    session = { drawn: drawn, seen: drawn, idleMs: idle, leftMs: left };
    setInterval(checkSession, SESSION_CHECK_MS);
  }

  function moment() {
    return { steady: window.performance.now(), wall: Date.now() };
  }

  // How long ago the moment was by whichever clock has run further.
  function since(then) {
    var now = moment();
    return Math.max(now.steady - then.steady, now.wall - then.wall);
  }

  function sessionEnded() {
    return since(session.seen) >= session.idleMs || since(session.drawn) >= session.leftMs;
  }

  function checkSession() {
    if (session.idleMs > 0 && !sessionOver && sessionEnded()) endSession();
  }

  // The page has learned that its session has ended (its time ran out): no whole code stays on the
  // screen. The kept code leaves the field, and the page's own panel of the waiting
  // scans names them by their printed ends; they wait in the store for the next sign-in.
  function endSession() {
    if (sessionOver) return;
    sessionOver = true;
    var input = document.getElementById('checker-code');
    if (input && keptCode !== null && input.value === keptCode) input.value = '';
    keptCode = null;
    var area = document.getElementById('checker-result');
    if (area && area.querySelector('.result.checking, .result.offline')) panel(sending ? 'checking' : 'offline');
  }

  // Every request of the page notes when it left: a result (2xx) or a code refused as malformed (400)
  // was answered within the session, the node having seen it after the request left. (A 401 needs
  // nothing here: its banner replaces the result area, and the page goes back to the PIN pad.)
  document.addEventListener('htmx:beforeRequest', function (evt) {
    var xhr = evt.detail && evt.detail.xhr;
    if (xhr) xhr.norvaSentAt = moment();
  });
  document.addEventListener('htmx:afterRequest', function (evt) {
    var xhr = evt.detail && evt.detail.xhr;
    if (!xhr || session.idleMs === 0) return;
    var status = xhr.status;
    if ((status >= 200 && status < 300) || status === 400) {
      var sent = xhr.norvaSentAt;
      if (sent && sent.steady > session.seen.steady) session.seen = sent;
      if (sessionOver && !sessionEnded()) sessionOver = false;
    }
  });

  // The checks wait without a judgement: the area says so, with the waiting codes and their count.
  function showWaiting(note) {
    panel('offline', note);
    keepInField();
  }

  function stopQuietTimer() {
    if (quietTimer !== null) {
      clearTimeout(quietTimer);
      quietTimer = null;
    }
  }

  function nextCheck() {
    if (sending || halted || busyTimer !== null || waiting.length === 0) return;
    var form = checkForm();
    var input = document.getElementById('checker-code');
    if (!form || !input || input.disabled) return;
    if (madeByAnother(waiting[0])) {
      showToConfirm();
      return;
    }
    sending = true;
    quiet = false;
    answerStatus = 0;
    answerRetry = '';
    var scan = waiting[0];
    sentScan = scan.scan;
    panel('checking');
    // A check still unanswered after a few seconds: the link is down or quiet. The area says so and
    // the scan is kept; the check goes on until its time-out, and an answer that comes late is shown.
    quietTimer = setTimeout(function () {
      quietTimer = null;
      quiet = true;
      showWaiting();
    }, CHECK_QUIET_MS);
    window.htmx
      .ajax('POST', form.getAttribute('hx-post'), {
        source: form,
        target: '#checker-result',
        swap: 'innerHTML',
        values: { code: scan.code, scan_id: scan.scan }
      })
      .then(
        function () {
          answered(answerStatus, answerRetry);
        },
        function () {
          unanswered();
        }
      );
  }

  // A result of the ticket (2xx), or the code refused as malformed (400): the node has judged it.
  function judged(status) {
    return (status >= 200 && status < 300) || status === 400;
  }

  function answered(status, retryAfter) {
    sending = false;
    quiet = false;
    stopQuietTimer();
    if (status === 0) {
      unanswered();
      return;
    }
    if (judged(status)) {
      // Judged (a late answer too, or one that came as the check was being dropped): the scan is done.
      var done = sentScan;
      changeWaiting(function (list) {
        var at = indexOfScan(list, done);
        if (at >= 0) list.splice(at, 1);
      });
      var tab = tabStorage();
      if (tab) tab.removeItem(RETRY_KEY);
      resend = false;
      releaseField();
      nextCheck();
      return;
    }
    resend = false;
    if (status === 401 || status === 403) {
      signInAgain(status);
      return;
    }
    if (status === 429) {
      waitBusy(retryAfter);
      return;
    }
    // The node could not check it (its banner is in the area): the scans wait like unanswered ones.
    halted = true;
    var area = document.getElementById('checker-result');
    var form = checkForm();
    if (area && form) addCount(area, form.dataset.waitingText);
    keepInField();
  }

  // The session is gone (the node restarted, the session ran out) or the page's form no longer
  // belongs to it: the page is loaded again from the node, which shows the PIN pad when the session
  // is gone and the workspace with a fresh form otherwise; the scans wait in the store and go on from
  // there. A refusal that comes again for the same scan right after such a reload stops there: the
  // scans wait for the staff.
  function signInAgain(status) {
    var s = tabStorage();
    var first = waiting.length > 0 ? waiting[0].scan : '';
    if (status === 403 && s && s.getItem(RETRY_KEY) === first) {
      halted = true;
      var area = document.getElementById('checker-result');
      var form = checkForm();
      if (area && form) addCount(area, form.dataset.waitingText);
      keepInField();
      return;
    }
    if (s) s.setItem(RETRY_KEY, first);
    leaving = true;
    window.location.assign('/mobile/checker');
  }

  // The node is busy and asked to come back after Retry-After seconds: the scans wait that long, then
  // the same check goes again.
  function waitBusy(retryAfter) {
    var seconds = parseInt(retryAfter || '', 10);
    if (!(seconds > 0)) seconds = 1;
    if (seconds > BUSY_MAX_S) seconds = BUSY_MAX_S;
    var form = checkForm();
    var note = form ? (form.dataset.busyText || '').replace('{}', String(seconds)) : '';
    showWaiting(note);
    busyTimer = setTimeout(function () {
      busyTimer = null;
      nextCheck();
    }, seconds * 1000);
  }

  function unanswered() {
    sending = false;
    quiet = false;
    stopQuietTimer();
    if (resend) {
      resend = false;
      nextCheck();
      return;
    }
    halted = true;
    showWaiting();
  }

  // A scan or a press of the check button. The code leaves the field at once and the area shows that
  // a check is on its way: the last guest's result is gone. The kept code (or an empty field) sends the
  // waiting scans again, each under its own id; a code already waiting is not queued twice.
  function scanned(code) {
    var input = document.getElementById('checker-code');
    if (input) input.value = '';
    var again = (keptCode !== null && code === keptCode) || (code === '' && waiting.length > 0);
    keptCode = null;
    if (!again && !(code !== '' && indexOfCode(code) >= 0)) {
      var scan = { code: code, scan: newScanID(), at: Date.now(), by: currentEmployee() };
      changeWaiting(function (list) {
        list.push(scan);
      });
    }
    if (halted) {
      halted = false;
    } else if (sending && quiet) {
      // The check on its way gets no answer: it is dropped and sent again, on a fresh connection.
      resend = true;
      var form = checkForm();
      if (form) window.htmx.trigger(form, 'htmx:abort');
    }
    if (sending) panel('checking');
    else if (busyTimer !== null) showWaiting();
    else nextCheck();
  }

  // At page load: the scans that wait in the store go on in the workspace (those of another employee
  // once confirmed), or are listed while the page is signed out or has no section.
  function resume() {
    readSession();
    loadWaiting();
    showSignedOutWaiting();
    if (waiting.length === 0) return;
    var input = document.getElementById('checker-code');
    if (!checkForm() || !input) return;
    if (input.disabled) showWaiting();
    else nextCheck();
  }

  document.addEventListener('click', function (evt) {
    var button = evt.target && evt.target.closest ? evt.target.closest('[data-confirm-scans]') : null;
    if (!button) return;
    evt.preventDefault();
    confirmScans();
  });

  // While a scan waits, closing the tab or leaving the page is asked first: the scans stay in the
  // store, but a door left without its page checks no one. The page's own steps to another of its
  // pages (after a sign-in, a lock, a lost session) ask nothing.
  window.addEventListener('beforeunload', function (evt) {
    if (leaving || waiting.length === 0) return;
    evt.preventDefault();
    evt.returnValue = '';
  });
  window.addEventListener('pageshow', function () {
    leaving = false;
  });
  document.addEventListener('htmx:beforeOnLoad', function (evt) {
    var xhr = evt.detail && evt.detail.xhr;
    if (xhr && xhr.getResponseHeader('HX-Redirect')) leaving = true;
  });

  document.addEventListener('htmx:afterRequest', function (evt) {
    if (requestElement(evt) !== checkForm()) return;
    var xhr = evt.detail && evt.detail.xhr;
    answerStatus = xhr ? xhr.status : 0;
    answerRetry = xhr && xhr.status === 429 ? xhr.getResponseHeader('Retry-After') || '' : '';
  });

  // ---- Wiring --------------------------------------------------------------------------------------

  function setup(scope) {
    var forms = scope.querySelectorAll('[data-pin-form]');
    for (var i = 0; i < forms.length; i++) setupPin(forms[i]);
    var roots = scope.querySelectorAll('[data-camera-root]');
    for (var j = 0; j < roots.length; j++) setupCamera(roots[j]);
  }

  function focusCode() {
    var input = document.getElementById('checker-code');
    if (input && !input.disabled) input.focus();
  }

  applyTheme();

  document.addEventListener('htmx:beforeSwap', function (evt) {
    var code = evt.detail && evt.detail.xhr ? evt.detail.xhr.status : 0;
    if (code === 429 && requestElement(evt) === checkForm()) {
      // A busy node's answer is no page: the check's own panel says to wait.
      evt.detail.shouldSwap = false;
      evt.detail.isError = false;
    } else if (code >= 400 && code < 500) {
      evt.detail.shouldSwap = true;
      evt.detail.isError = false;
    }
  });
  // Requests of the pages that get no answer in time end as lost.
  document.addEventListener('htmx:configRequest', function (evt) {
    var elt = requestElement(evt);
    if (elt && (elt.id === 'checker-confirm-form' || elt.hasAttribute('data-pin-form'))) evt.detail.timeout = REQUEST_TIMEOUT_MS;
  });
  // Every submit of the check form is a scan of its own: its code is taken out of the field at once
  // (the next scan starts on an empty field) and waits its turn behind the checks already on their way.
  document.addEventListener('submit', function (evt) {
    var form = evt.target;
    // Without htmx every form of the pages is a plain post that leads to another page of the node.
    if (!window.htmx) leaving = true;
    if (!form || form.id !== 'checker-confirm-form' || !window.htmx) return;
    evt.preventDefault();
    evt.stopImmediatePropagation();
    var input = document.getElementById('checker-code');
    scanned(input ? input.value : '');
  }, true);
  document.addEventListener('htmx:afterRequest', focusCode);
  document.addEventListener('htmx:afterSettle', function (evt) {
    setup(document);
    // A new workspace (another section chosen) still shows the checks that wait.
    var target = evt.detail && evt.detail.target;
    if (waiting.length > 0 && target && target.id !== 'checker-result') {
      if (halted || quiet || busyTimer !== null) showWaiting();
      else if (sending) panel('checking');
      else nextCheck();
    }
    focusCode();
  });
  document.addEventListener('visibilitychange', function () {
    if (document.hidden && activeCamera) activeCamera.stop();
  });
  window.addEventListener('pagehide', function () {
    if (activeCamera) activeCamera.stop();
  });

  setup(document);
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', resume);
  else resume();
})();

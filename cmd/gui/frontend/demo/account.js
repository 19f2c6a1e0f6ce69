// The demo controller's account and support methods: enough to exercise the sign-in overlay,
// the profile and the support screen. Any e-mail with a password of 8 characters or more signs
// in, an e-mail containing "new" asks for a code, any 6 digits pass.

// Takes the controller's inside: its data `d`, its events, state(), log(), copy(),
// recomputeApps() and stopBoost().
export function accountMethods({ d, events, state, log, copy, recomputeApps, stopBoost }) {
  const codes = new Map();
  function signedIn(email) {
    d.account = { enabled: true, loggedIn: true, email, since: new Date().toISOString(), computer: 'DEMO-PC' };
    log('INFO', 'вход выполнен', { email });
    recomputeApps();
    return { status: 'ok', email, state: state() };
  }
  function needCode(email) { codes.set(email, true); return { status: 'verify', email, state: state() }; }
  function checkCredentials(email, password) {
    if (!/^[^@\s]+@[^@\s]+\.[^@\s]+$/.test(email)) throw new Error('Введите почту полностью, например name@mail.ru.');
    if (String(password).length < 8) throw new Error('Пароль должен быть не короче 8 символов.');
  }
  const needAccount = () => { if (!d.account.enabled) throw new Error('аккаунты выключены'); };
  const needLogin = () => { if (!d.account.loggedIn) throw new Error('Войдите в аккаунт.'); };
  let browserCancel = null;
  let arrived = ''; // the account a browser sign-in brought, until the user answers
  let pendingEmail = '';
  const chats = [];
  let chatSeq = 100;
  let msgSeq = 1000;
  function chatView(c) {
    return { id: c.id, topic: c.topic, topicName: c.topicName, status: c.status, rating: c.rating || '',
      preview: c.messages.length ? c.messages[c.messages.length - 1].body : '', unread: c.unread,
      updatedAt: c.updatedAt };
  }
  function supportAnswer(c) {
    setTimeout(() => {
      c.readUpTo = c.messages[c.messages.length - 1].id;
      events.emit('support', { type: 'read', chat: c.id, upTo: c.readUpTo });
      events.emit('support', { type: 'typing', chat: c.id });
    }, 1000);
    setTimeout(() => {
      const m = { id: ++msgSeq, author: 'support', body: 'Спасибо, смотрим! Пока можно попробовать режим «Стабильность».', createdAt: new Date().toISOString() };
      c.messages.push(m);
      c.status = 'answered';
      c.unread += 1;
      c.updatedAt = m.createdAt;
      events.emit('support', { type: 'update', chat: c.id });
    }, 3000);
  }
  function chatReply(c) { return { chat: chatView(c), messages: copy(c.messages) }; }
  function findChat(n) {
    const c = chats.find((x) => x.id === n);
    if (!c) throw new Error('Обращение не найдено.');
    return c;
  }

  const methods = {
    RefreshAccount() { if (d.account.enabled) d.account.offline = false; return state(); },
    Login(email, password) { needAccount(); checkCredentials(email, password); return /new/.test(email) ? needCode(email) : signedIn(email); },
    Register(email, password) { needAccount(); checkCredentials(email, password); return needCode(email); },
    Verify(email, code) {
      if (!/^\d{6}$/.test(code)) throw new Error('Неверный код.');
      return signedIn(email);
    },
    ResendCode(email) { needAccount(); if (!email) throw new Error('Введите почту.'); return null; },
    ForgotPassword(email) { needAccount(); if (!email) throw new Error('Введите почту.'); return null; },
    ResetPassword(email, code, password) {
      if (!/^\d{6}$/.test(code)) throw new Error('Неверный код.');
      checkCredentials(email, password);
      return signedIn(email);
    },
    AuthProviders: () => (d.account.enabled ? { twitch: true } : {}),
    LoginBrowser() {
      needAccount();
      // A newer browser sign-in ends the waiting one, as the controller's does.
      if (browserCancel) browserCancel();
      return new Promise((resolve, reject) => {
        // The account that came back is named first, as the controller does.
        const t = setTimeout(() => { browserCancel = null; arrived = 'twitch-player@vorna.gg'; resolve({ status: 'confirm', email: arrived, state: state() }); }, 2500);
        browserCancel = () => { clearTimeout(t); browserCancel = null; reject(new Error('Вход отменён.')); };
      });
    },
    CancelBrowserLogin() { if (browserCancel) browserCancel(); return null; },
    ConfirmBrowserLogin(yes) {
      const who = arrived;
      arrived = '';
      if (!who) throw new Error('Вход через браузер не ждёт подтверждения. Начните его снова.');
      return yes ? signedIn(who) : { status: 'declined', email: '', state: state() };
    },
    // Signing out switches boosting off, as the controller does, and keeps the e-mail.
    Logout() {
      stopBoost();
      d.account = { enabled: d.account.enabled, loggedIn: false, email: d.account.email };
      recomputeApps();
      log('INFO', 'выход из аккаунта');
      return state();
    },
    Devices() {
      needLogin();
      return copy(d.devices).map((x) => (x.current ? { ...x, lastSeen: new Date().toISOString() } : x));
    },
    LogoutOthers() { needLogin(); d.devices = d.devices.filter((x) => x.current); return null; },
    ChangePassword(cur, next) {
      needLogin();
      if (!cur) throw new Error('Неверный текущий пароль.');
      if (String(next).length < 8) throw new Error('Пароль должен быть не короче 8 символов.');
      d.devices = d.devices.filter((x) => x.current);
      log('INFO', 'пароль изменён');
      return null;
    },
    ChangeEmail(email, password) { needLogin(); checkCredentials(email, password); pendingEmail = email; return null; },
    ConfirmEmail(code) {
      needLogin();
      if (!pendingEmail) throw new Error('Сначала запросите код для новой почты.');
      if (!/^\d{6}$/.test(code)) throw new Error('Неверный код.');
      d.account.email = pendingEmail;
      pendingEmail = '';
      log('INFO', 'почта изменена', { email: d.account.email });
      return state();
    },
    SupportChat() { needLogin(); return { topics: [{ key: 'connect', name: 'Не подключается' }, { key: 'ping', name: 'Высокий пинг' }, { key: 'other', name: 'Другое' }] }; },
    SupportChats() { needLogin(); return { chats: chats.map(chatView), topics: methods.SupportChat().topics }; },
    SupportOpen(n) { needLogin(); const c = findChat(n); return chatReply(c); },
    SupportStart(topic, message) {
      needLogin();
      const t = methods.SupportChat().topics.find((x) => x.key === topic) || { key: topic, name: topic };
      const c = { id: ++chatSeq, topic: t.key, topicName: t.name, status: 'open', unread: 0, readUpTo: 0,
        updatedAt: new Date().toISOString(), messages: [{ id: ++msgSeq, author: 'user', body: message, createdAt: new Date().toISOString() }] };
      chats.unshift(c);
      supportAnswer(c);
      return chatReply(c);
    },
    SupportSend(n, message) {
      needLogin();
      const c = findChat(n);
      c.messages.push({ id: ++msgSeq, author: 'user', body: message, createdAt: new Date().toISOString() });
      c.status = 'open';
      supportAnswer(c);
      return chatReply(c);
    },
    SupportSendImage(n, dataUrl, caption) {
      if (!/;base64,/.test(dataUrl)) throw new Error('Картинка не прочиталась.');
      return methods.SupportSend(n, caption || '[скриншот]');
    },
    SupportSendLog(n) { return methods.SupportSend(n, 'Журнал программы'); },
    SupportRead(n) { needLogin(); findChat(n).unread = 0; return null; },
    SupportTyping() { return null; },
    SupportRate(n, rating) { const c = findChat(n); c.rating = rating; c.status = 'closed'; return chatReply(c); },
    SupportReopen(n) { const c = findChat(n); c.status = 'open'; c.rating = ''; return chatReply(c); },
    SupportFile() { return ''; },
    SupportViewing() { return null; },
  };
  return methods;
}

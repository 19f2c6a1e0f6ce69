// The one screen registry. Each screen module registers itself when it is loaded (app.js loads
// them all); the frame draws whatever is registered under the current screen's name.
//
// An entry is an object with any of:
//   draw()        the screen's markup (a string), put into the view by the frame;
//   mount(view)   a screen that builds its own markup in the view (the profile, support);
//   keep          with mount: mounted once per visit, then left alone so that typed text
//                 survives redraws (the screen redraws its own parts);
//   after()       runs after the markup is in place (scrolling, the first live figures);
//   live()        redraws the parts that change while boosting or testing;
// and hooks of its own that the frame asks for by name (support: unread(), load()).
// The sign-in overlay is registered as "auth": mount(layer) draws it over every screen.
//
// Clicks: the page handles every click once, on the document, by the element's data-act. A
// screen registers the actions of its own buttons here (registerActions), so a new button is
// written in its screen's module alone.
const registry = new Map();
const actions = new Map();

export function registerScreen(name, entry) {
  registry.set(name, entry);
}
// The entry registered under that name, or null.
export function screenOf(name) {
  return registry.get(name) || null;
}

// data-act name → handler(element, event). A name registered twice is a mistake of the page.
export function registerActions(map) {
  for (const [name, fn] of Object.entries(map)) {
    if (actions.has(name)) throw new Error(`действие ${name} уже есть`);
    actions.set(name, fn);
  }
}
export function actionOf(name) {
  return actions.get(name) || null;
}

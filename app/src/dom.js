// A small helper for building the page's elements.

// h("button", { type: "submit", class: "primary", onClick: fn }, "Log in")
// Properties: "class" sets the class, "on<Event>" adds a listener, true sets
// an empty attribute, false or null leaves it out, anything else is set as
// the attribute's text. Children are nodes or texts (texts are never parsed
// as HTML); null and false children are skipped, arrays are flattened.
export function h(tag, props = {}, ...children) {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (value === null || value === undefined || value === false) continue;
    if (key === "class") el.className = value;
    else if (key.startsWith("on") && typeof value === "function") el.addEventListener(key.slice(2).toLowerCase(), value);
    else el.setAttribute(key, value === true ? "" : String(value));
  }
  for (const child of children.flat(Infinity)) {
    if (child === null || child === undefined || child === false) continue;
    el.append(child instanceof Node ? child : String(child));
  }
  return el;
}

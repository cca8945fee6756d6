// Calls into the core and the wording of their failures, shared by both pages. A failure is
// told as one plain sentence chosen by its kind, with the core's own message kept after it in
// brackets for whoever has to look into it. Everything here sets text, never markup.
const orrivelPage = (() => {
  "use strict";
  const $ = (id) => document.getElementById(id);

  // The core's own words for a failure, whatever shape it arrived in.
  const rawMessage = (error) => {
    if (error && typeof error === "object" && typeof error.message === "string") return error.message;
    return typeof error === "string" ? error : JSON.stringify(error);
  };

  const plainByKind = {
    platform_unsupported: "this computer does not offer that yet.",
    auth: "it needs your account, and no account can be used on this computer yet.",
    network: "the maker's service could not be reached.",
    upstream: "the maker's service gave an answer that could not be used.",
    timeout: "it took too long and was given up.",
    cancelled: "it was stopped.",
    not_found: "it no longer exists.",
    invalid: "what was entered was not accepted.",
    invalid_input: "what was entered was not accepted.",
    invalid_args: "the request was not accepted.",
    invalid_request: "the request was not accepted.",
    invalid_argument: "the request was not accepted.",
    invalid_id: "the request was not accepted.",
    io: "a file could not be read or written.",
    io_failed: "a file could not be read or written.",
    io_error: "a file could not be read or written.",
    no_home: "there is no home folder to keep it in.",
    not_allowed: "this window may not do that.",
    halted: "autonomy is halted.",
  };
  const fallback = "something went wrong.";

  // "<what>: <plain sentence> (<the core's message>)". `special` may word some kinds better
  // for one action; the message is always kept.
  const failureText = (what, error, special = {}) => {
    const kind = error && typeof error === "object" ? error.kind : undefined;
    const plain = (kind && (special[kind] || plainByKind[kind])) || fallback;
    return `${what}: ${plain} (${rawMessage(error)})`;
  };

  // Sets a line's text, marked as a failure or not, so that the two never look alike.
  const show = (id, text, isError = false) => {
    const node = $(id);
    node.textContent = text;
    node.classList.toggle("error", !!isError);
  };

  // Runs a command; on failure hands its worded text to `report` (text, true) and resolves to
  // undefined, else to { value }.
  const attempt = async (what, name, args, report, special) => {
    try {
      return { value: await orrivel.invoke(name, args) };
    } catch (error) {
      report(failureText(what, error, special), true);
      return undefined;
    }
  };

  return Object.freeze({ $, rawMessage, failureText, show, attempt });
})();

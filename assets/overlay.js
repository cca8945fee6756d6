// The overlay: chats with projects, the composer, the halt and recovery banners, the approvals
// card, settings and feedback. Every text that the agent, a chat file or the core supplies is
// inserted with textContent, never as markup.
(() => {
  "use strict";
  const { $, rawMessage, failureText, show } = orrivelPage;
  // The status line; a failure is marked as one.
  const say = (text, isError = false) => show("status", text, isError);
  const invoke = (name, args) => orrivel.invoke(name, args);
  // Runs a command, its failure worded on the status line or in `sink`; undefined on failure.
  const attempt = (what, name, args, sink = say, special) => orrivelPage.attempt(what, name, args, sink, special);
  const el = (tag, props = {}, ...children) => {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(props)) {
      if (key === "text") node.textContent = value;
      else if (key === "on") for (const [event, fn] of Object.entries(value)) node.addEventListener(event, fn);
      else if (key === "class") node.className = value;
      else node.setAttribute(key, value);
    }
    for (const child of children) node.append(child);
    return node;
  };
  const randomId = () => {
    const bytes = new Uint8Array(16);
    crypto.getRandomValues(bytes);
    return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
  };

  // ---- an in-page confirmation (a native dialog would block the window) ----
  let pendingConfirm = null;
  const ask = (text, yesLabel) => new Promise((resolve) => {
    if (pendingConfirm) pendingConfirm(false);
    const previous = document.activeElement;
    $("confirm-text").textContent = text;
    $("confirm-yes").textContent = yesLabel;
    $("confirm").hidden = false;
    $("confirm-no").focus();
    pendingConfirm = (answer) => {
      pendingConfirm = null;
      $("confirm").hidden = true;
      if (previous && previous.isConnected) previous.focus();
      resolve(answer);
    };
  });
  $("confirm-yes").addEventListener("click", () => pendingConfirm && pendingConfirm(true));
  $("confirm-no").addEventListener("click", () => pendingConfirm && pendingConfirm(false));

  // ---- chats and projects ----
  const state = { projects: [], chats: [], current: null, turn: null };

  const projectName = (id) => {
    const project = state.projects.find((p) => p.id === id);
    return project ? project.name : null;
  };

  const chatButton = (summary) => el("li", {}, el("button", {
    type: "button",
    "data-chat": summary.id,
    "aria-current": state.current && state.current.id === summary.id ? "true" : "false",
    text: summary.title || "Untitled",
    title: summary.title,
    on: { click: () => openChat(summary.id) },
  }));

  const renderGroups = () => {
    const groups = $("chat-groups");
    groups.replaceChildren();
    const known = new Set(state.projects.map((p) => p.id));
    const loose = state.chats.filter((c) => !c.projectId || !known.has(c.projectId));
    const group = (title, chats, project) => {
      const head = el("div", { class: "group-head" }, el("h3", { text: title }));
      if (project) {
        head.append(
          el("button", { type: "button", "aria-label": "New chat in " + project.name, text: "+",
                         on: { click: () => newChat(project.id) } }),
          el("button", { type: "button", "aria-label": "Delete project " + project.name, text: "Delete",
                         "data-delete-project": project.id, on: { click: () => deleteProject(project) } }));
      }
      const list = el("ul");
      if (chats.length === 0) list.append(el("li", { class: "empty", text: "No chats" }));
      for (const chat of chats) list.append(chatButton(chat));
      const node = el("div", { class: "group", role: "group", "aria-label": title }, head, list);
      if (project) node.setAttribute("data-project", project.id);
      groups.append(node);
    };
    group("Chats", loose, null);
    for (const project of state.projects) group(project.name, state.chats.filter((c) => c.projectId === project.id), project);
    renderMoveChoices();
  };

  const renderMoveChoices = () => {
    const select = $("move-to");
    select.replaceChildren(el("option", { value: "", text: "No project" }));
    for (const project of state.projects) select.append(el("option", { value: project.id, text: project.name }));
    select.value = state.current && state.current.projectId && projectName(state.current.projectId) !== null
      ? state.current.projectId : "";
  };

  const refreshLists = async () => {
    const [projects, chats] = await Promise.all([
      attempt("Could not list the projects", "projects_list"),
      attempt("Could not list the chats", "chats_list"),
    ]);
    if (projects) state.projects = projects.value;
    if (chats) state.chats = chats.value;
    renderGroups();
  };

  const messageItem = (message) => {
    const role = String(message.role);
    const label = role === "user" ? "You" : role === "error" ? "Error" : $("agent").textContent;
    const when = message.ts ? new Date(message.ts) : null;
    const meta = label + (when && !isNaN(when) ? " · " + when.toLocaleTimeString() : "") +
      (message.terminalState && message.terminalState !== "completed" ? " · " + message.terminalState : "");
    const item = el("li", { class: role === "user" || role === "error" ? role : "assistant" },
                    el("span", { class: "meta", text: meta }));
    item.append(document.createTextNode(String(message.text)));
    return item;
  };

  const renderChat = (pending = []) => {
    const chat = state.current;
    $("chat-title").textContent = chat ? chat.title || "Untitled" : "New conversation";
    $("chat-tools").hidden = !chat;
    if (chat) $("rename-title").value = chat.title;
    const list = $("messages");
    list.replaceChildren(...(chat ? chat.messages : []).concat(pending).map(messageItem));
    list.scrollTop = list.scrollHeight;
    for (const button of document.querySelectorAll("#chat-groups [data-chat]"))
      button.setAttribute("aria-current", chat && button.dataset.chat === chat.id ? "true" : "false");
    renderMoveChoices();
  };

  const openChat = async (chatId) => {
    if (state.turn) return say("Wait until the running turn ends before switching chats.");
    const loaded = await attempt("Could not open the chat", "chats_load", { chatId });
    if (!loaded) return;
    state.current = loaded.value;
    renderChat();
    $("message").focus();
  };

  const newChat = async (projectId) => {
    if (state.turn) return say("Wait until the running turn ends before starting a chat.");
    const args = projectId ? { projectId } : {};
    const created = await attempt("Could not create the chat", "chats_create", { args });
    if (!created) return;
    state.current = created.value;
    await refreshLists();
    renderChat();
    $("message").focus();
  };

  const deleteProject = async (project) => {
    const chats = state.chats.filter((c) => c.projectId === project.id).length;
    const sure = await ask(`Delete the project "${project.name}" and its ${chats} chat${chats === 1 ? "" : "s"}?`,
                           "Delete project");
    if (!sure) return;
    if (!(await attempt("Could not delete the project", "projects_delete", { projectId: project.id }))) return;
    if (state.current && state.current.projectId === project.id) { state.current = null; renderChat(); }
    say(`Deleted the project "${project.name}".`);
    await refreshLists();
  };

  $("new-chat").addEventListener("click", () => newChat(null));
  $("new-project").addEventListener("submit", async (event) => {
    event.preventDefault();
    const name = $("project-name").value;
    const created = await attempt("Could not create the project", "projects_create", { args: { name } });
    if (!created) return;
    $("project-name").value = "";
    say(`Created the project "${created.value.name}".`);
    await refreshLists();
  });
  $("rename").addEventListener("submit", async (event) => {
    event.preventDefault();
    if (!state.current) return;
    const updated = await attempt("Could not rename the chat", "chats_update",
                                  { args: { chatId: state.current.id, title: $("rename-title").value } });
    if (!updated) return;
    state.current = updated.value;
    renderChat();
    await refreshLists();
  });
  $("move-to").addEventListener("change", async () => {
    if (!state.current) return;
    const target = $("move-to").value;
    const updated = await attempt("Could not move the chat", "chats_update",
                                  { args: { chatId: state.current.id, projectId: target === "" ? null : target } });
    if (updated) {
      state.current = updated.value;
      say(target ? `Moved to "${projectName(target)}".` : "Moved out of its project.");
    }
    await refreshLists();
    renderChat();
  });
  $("delete-chat").addEventListener("click", async () => {
    const chat = state.current;
    if (!chat) return;
    if (state.turn) return say("Wait until the running turn ends before deleting the chat.");
    if (!(await ask(`Delete the chat "${chat.title}"?`, "Delete chat"))) return;
    if (!(await attempt("Could not delete the chat", "chats_delete", { chatId: chat.id }))) return;
    state.current = null;
    renderChat();
    say(`Deleted the chat "${chat.title}".`);
    await refreshLists();
  });

  // ---- the composer and the running turn ----
  const nowIso = () => new Date().toISOString();
  const scene = (busy) => {
    $("scene").classList.toggle("busy", busy);
    $("scene-state").textContent = busy ? "Working…" : "Idle";
  };
  // What the core calls a chat made without a title.
  const kUntitled = "New chat";
  const titleFrom = (text) => {
    const line = text.split("\n")[0].trim();
    return line.length > 48 ? line.slice(0, 47) + "…" : line || kUntitled;
  };

  // The reply as the chat keeps it: the turn's bounded records, or its error as a message.
  const replyOf = (outcome) => {
    if (outcome.ok) {
      const r = outcome.value || {};
      const reply = { role: "assistant", text: String(r.text ?? ""), ts: nowIso(),
                      terminalState: r.terminal_state || "completed" };
      if (Array.isArray(r.receipts) && r.receipts.length) reply.receipts = r.receipts.slice(0, 12);
      if (Array.isArray(r.steps) && r.steps.length) reply.steps = r.steps.slice(-80);
      if (Array.isArray(r.notes) && r.notes.length) reply.notes = r.notes.slice(-40);
      return reply;
    }
    const kind = outcome.error && outcome.error.kind;
    return { role: "error", text: rawMessage(outcome.error), ts: nowIso(),
             terminalState: kind === "cancelled" ? "cancelled" : "failed" };
  };

  const pollProgress = (turnId) => setInterval(async () => {
    try {
      const p = await invoke("agent_turn_progress", { args: { turn_id: turnId } });
      if (p && state.turn && state.turn.id === turnId)
        $("progress").textContent = `Step ${p.iteration}, ${p.toolCallsExecuted} of ${p.toolCallsAttempted} tool calls done`;
    } catch (error) {
      $("progress").textContent = failureText("Progress unavailable", error);
    }
  }, 1000);

  // After the turn: reload the chat, then store the whole list, naming how many messages it
  // had so that a notice written in between is kept.
  const saveTurn = async (chatId, added) => {
    const fresh = await attempt("Could not save the chat", "chats_load", { chatId });
    if (!fresh) return false;
    const messages = fresh.value.messages.concat(added);
    const saved = await attempt("Could not save the chat", "chats_update",
                                { args: { chatId, messages, loadedMessageCount: fresh.value.messages.length } });
    if (!saved) return false;
    if (state.current && state.current.id === chatId) state.current = saved.value;
    return true;
  };

  // Attachments are stored under the turn that will carry them; the prompt names their paths.
  let nextTurnId = randomId();
  let attached = [];
  const renderAttachments = () => {
    $("attachments").replaceChildren(...attached.map((a) => el("li", { text: `${a.name} (${a.kind})`, title: a.displayPath })));
  };
  const base64Of = (file) => new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result).replace(/^data:[^,]*,/, ""));
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(file);
  });
  $("attach").addEventListener("change", async () => {
    const files = Array.from($("attach").files || []);
    $("attach").value = "";
    for (const file of files) {
      let dataB64;
      try {
        dataB64 = await base64Of(file);
      } catch (error) {
        say(`Could not read ${file.name}: ${rawMessage(error)}`, true);
        continue;
      }
      const args = { turnId: nextTurnId, filename: file.name, dataB64 };
      if (file.type) args.mime = file.type;
      const saved = await attempt(`Could not attach ${file.name}`, "attach_save_file", { args });
      if (saved) attached.push({ name: file.name, path: saved.value.path, displayPath: saved.value.displayPath, kind: saved.value.kind });
    }
    renderAttachments();
  });

  const send = async () => {
    let text = $("message").value.trim();
    if (!text) return;
    if (state.turn) return say("The assistant is still answering; wait for it, or Stop it first.");
    if (attached.length) text += "\n\nAttached files:\n" + attached.map((a) => a.path).join("\n");
    if (!state.current) {
      const created = await attempt("Could not create the chat", "chats_create", { args: { title: titleFrom(text) } });
      if (!created) return;
      state.current = created.value;
      await refreshLists();
    } else if (state.current.messages.length === 0 && state.current.title === kUntitled) {
      // A chat started with New chat is named by its first message, as one made by sending is.
      const named = await attempt("Could not name the chat", "chats_update",
                                  { args: { chatId: state.current.id, title: titleFrom(text) } });
      if (named) {
        state.current = named.value;
        await refreshLists();
      }
    }
    const chatId = state.current.id;
    const user = { role: "user", text, ts: nowIso() };
    const turnId = nextTurnId;
    nextTurnId = randomId();
    attached = [];
    renderAttachments();
    state.turn = { id: turnId, chatId };
    $("message").value = "";
    $("send").disabled = true;
    $("cancel-turn").hidden = false;
    $("progress").textContent = "Working…";
    scene(true);
    renderChat([user]);
    const timer = pollProgress(turnId);
    let outcome;
    try {
      outcome = { ok: true, value: await invoke("agent_send_turn", { prompt: text, ownerMessage: text, sessionId: chatId, turnId }) };
    } catch (error) {
      outcome = { ok: false, error };
    }
    clearInterval(timer);
    const reply = replyOf(outcome);
    renderChat([user, reply]);
    const saved = await saveTurn(chatId, [user, reply]);
    state.turn = null;
    $("send").disabled = false;
    $("cancel-turn").hidden = true;
    $("progress").textContent = "";
    scene(false);
    if (saved) {
      renderChat();
      await refreshLists();
    }
  };

  $("composer").addEventListener("submit", (event) => { event.preventDefault(); send(); });
  $("message").addEventListener("keydown", (event) => {
    if (event.key === "Enter" && !event.shiftKey && !event.isComposing) {
      event.preventDefault();
      send();
    }
  });
  $("cancel-turn").addEventListener("click", async () => {
    if (!state.turn) return;
    await attempt("Could not stop the turn", "agent_cancel_active", { args: { turn_id: state.turn.id } });
  });

  // ---- the halt banner ----
  const showHalt = (halt) => {
    $("halted").hidden = !halt.halted;
    const reason = halt.reason ? "Reason: " + halt.reason + "." : "";
    $("halt-reason").textContent = halt.releaseBlocked
      ? reason + " It cannot be released until the application restarts." : reason;
    $("release").hidden = !!halt.releaseBlocked;
  };
  const refreshHalt = async () => {
    const halt = await attempt("Could not read the halt state", "input_halt_status");
    if (halt) showHalt(halt.value);
  };
  orrivel.listen("orrivel:input-halted", (event) => {
    $("halted").hidden = event.payload !== true;
    refreshHalt();
  });
  $("stop").addEventListener("click", async () => {
    const halt = await attempt("STOP ALL failed", "input_halt_engage");
    if (halt) showHalt(halt.value);
  });
  $("release").addEventListener("click", async () => {
    const halt = await attempt("Could not release the halt", "input_halt_release");
    if (!halt) return;
    showHalt(halt.value);
    if (halt.value.halted) say("The halt is still engaged.");
  });

  // ---- the approvals card ----
  // A material action the agent proposed waits here for the person; the first waiting one is
  // shown. Its summary and arguments come from the agent's call and are only ever shown as text.
  // Review opens the review of this one proposal and hands out its challenge, which Confirm
  // spends. Confirm and Deny consume the proposal whatever their outcome, and the card goes with
  // it at once, so every outcome is also said on the status line, which stays.
  const approval = { id: null, summary: "", challenge: null, busy: false, step: 0, listError: "" };
  const approvalButtons = ["approval-review", "approval-confirm", "approval-deny"];
  const approvalNote = (text, isError = false) => { show("approval-result", text, isError); say(text, isError); };
  // Rewritten on every poll: leave a text the person may be selecting alone when it is the same.
  const setText = (id, text) => { if ($(id).textContent !== text) $(id).textContent = text; };
  const showArguments = (args) => setText("approval-args", JSON.stringify(args === undefined ? {} : args, null, 2));
  const showApproval = (items) => {
    const first = items[0];
    if (!first) {
      approval.id = null;
      approval.challenge = null;
      $("approval").hidden = true;
      return;
    }
    if (first.proposalId !== approval.id) {
      approval.id = first.proposalId;
      approval.challenge = null;
      $("approval-result").textContent = "";
    }
    approval.summary = String(first.summary);
    setText("approval-action", first.actionLabel ? `${first.actionLabel} (${first.toolName})` : String(first.toolName));
    setText("approval-summary", approval.summary);
    showArguments(first.arguments);
    const more = items.length - 1;
    $("approval-more").hidden = more === 0;
    setText("approval-more", `${more} more waiting after this one.`);
    $("approval-review").hidden = approval.challenge !== null;
    $("approval-confirm").hidden = approval.challenge === null;
    $("approval").hidden = false;
  };
  // A list asked for before a review step ended may still hold what that step consumed: only an
  // answer asked for since the last step is drawn.
  const refreshApprovals = async () => {
    const step = approval.step;
    try {
      const items = await invoke("material_approval_list");
      approval.listError = "";
      if (!approval.busy && approval.step === step) showApproval(Array.isArray(items) ? items : []);
    } catch (error) {
      // Said once, not on every poll, so that it does not hide what else the status line says.
      const text = failureText("Could not list the actions waiting for approval", error);
      if (text !== approval.listError) say(text, true);
      approval.listError = text;
    }
  };
  const pollApprovals = async () => {
    if (!approval.busy) await refreshApprovals();
    setTimeout(pollApprovals, 1500);
  };
  // One review step at a time; the card is not redrawn under it. `special` words some failures
  // of this step better than their kind alone does.
  const decide = async (what, name, args, special) => {
    approval.busy = true;
    for (const id of approvalButtons) $(id).disabled = true;
    const outcome = await attempt(what, name, args, approvalNote, special);
    for (const id of approvalButtons) $(id).disabled = false;
    approval.step += 1;
    approval.busy = false;
    return outcome;
  };
  // Where a confirmed action stopped before it could run.
  const notRun = {
    credential_unavailable: "your account could not be confirmed again on this computer, so nothing was done",
    approval_challenge_invalid: "its review had ended, so nothing was done; the assistant has to propose it again",
    approval_binding_invalid: "it no longer matches what was proposed, so nothing was done",
  };
  $("approval-review").addEventListener("click", async () => {
    const id = approval.id;
    if (!id || approval.busy) return;
    const review = await decide("Could not open the review", "material_approval_begin", { proposalId: id });
    if (review && approval.id === id) {
      const r = review.value;
      approval.challenge = String(r.challenge);
      approval.summary = String(r.summary);
      setText("approval-summary", approval.summary);
      showArguments(r.arguments);
      const until = new Date(Number(r.expiresAtMs));
      $("approval-result").textContent = "Other actions of the assistant wait while you decide" +
        (isNaN(until) ? "." : ` (this review is open until ${until.toLocaleTimeString()}).`) +
        " Confirm runs it once.";
      $("approval-review").hidden = true;
      $("approval-confirm").hidden = false;
      $("approval-confirm").focus();
      return;
    }
    await refreshApprovals();
  });
  $("approval-confirm").addEventListener("click", async () => {
    const { id, challenge, summary } = approval;
    if (!id || !challenge || approval.busy) return;
    const done = await decide("The approved action did not run", "material_approval_execute",
                              { proposalId: id, challenge }, notRun);
    if (done) approvalNote("Approved and carried out: " + summary);
    await refreshApprovals();
  });
  $("approval-deny").addEventListener("click", async () => {
    const { id, summary } = approval;
    if (!id || approval.busy) return;
    const denied = await decide("Could not deny the action", "material_approval_deny", { proposalId: id });
    if (denied) approvalNote(denied.value.denied ? "Denied, it will not run: " + summary
                                                 : "That action was no longer waiting for approval.");
    await refreshApprovals();
  });

  // ---- the recovery banner ----
  let recoveryDate = null;
  const checkIntegrity = async () => {
    const report = await attempt("Could not check the chats against their snapshot", "chats_integrity_check");
    if (!report || !report.value.potentialDataLoss || !report.value.latestSnapshot) return;
    const snapshot = report.value.latestSnapshot;
    recoveryDate = snapshot.date;
    const missing = report.value.missingChatCount;
    $("recovery-text").textContent =
      `${missing} chat${missing === 1 ? " is" : "s are"} missing since the snapshot of ${snapshot.date}.`;
    $("recovery").hidden = false;
  };
  $("restore").addEventListener("click", async () => {
    if (!recoveryDate) return;
    const restored = await attempt("Could not restore the chats", "chats_history_restore",
                                   { args: { date: recoveryDate, includeProjects: true } });
    if (!restored) return;
    $("recovery").hidden = true;
    const count = (n, one, many) => `${n} ${n === 1 ? one : many}`;
    say(`Restored ${count(restored.value.chatsRestored, "chat", "chats")} and ` +
        `${count(restored.value.projectsRestored, "project", "projects")}.`);
    await refreshLists();
  });
  $("recovery-dismiss").addEventListener("click", () => { $("recovery").hidden = true; });

  // ---- settings ----
  // A line of a card: what a step said, marked when it is a failure.
  const result = (id) => (text, isError = false) => show(id, text, isError);
  let account = { text: "", isError: false };
  const list = (id, items, render) => {
    const node = $(id);
    node.replaceChildren();
    if (!items.length) node.append(el("li", { text: "None" }));
    for (const item of items) node.append(render(item));
  };
  const billingText = (b) => {
    const parts = [];
    if (b.tier) parts.push("Plan: " + b.tier);
    if (b.unbilledCents != null) parts.push(`Not yet charged: ${(b.unbilledCents / 100).toFixed(2)}`);
    if (b.hasPaymentMethod != null) parts.push(b.hasPaymentMethod ? "Payment method on file" : "No payment method");
    return parts.join(" · ") || "No plan information.";
  };
  const loadSettings = async () => {
    show("account-state", account.text, account.isError);
    const billing = await attempt("Billing is unavailable", "billing_status", undefined, result("billing-state"));
    if (billing) {
      $("billing-state").textContent = billingText(billing.value);
      if (billing.value.rechargeThresholdCents != null) $("threshold").value = billing.value.rechargeThresholdCents;
    }
    const keys = await attempt("Could not read your keys", "byo_key_status", undefined, result("key-result"));
    if (keys) {
      list("key-status", Object.entries(keys.value), ([provider, set]) =>
        el("li", {}, el("span", { text: provider }), el("span", { text: set ? "Key saved" : "No key" })));
      $("key-provider").replaceChildren(...Object.keys(keys.value).map((p) => el("option", { value: p, text: p })));
    }
    const catalogue = await attempt("Could not read the provider catalogue", "provider_catalog_list", undefined,
                                    (text) => { $("catalogue").replaceChildren(el("li", { text })); });
    if (catalogue) list("catalogue", catalogue.value, (p) => el("li", {}, el("span", { text: p.label }),
                                                                   el("span", { class: "note", text: p.blurb })));
    const profile = await attempt("Could not read the profile", "profile_load", undefined, result("control-result"));
    if (profile) $("full-control").checked = profile.value.fullControlGranted === true;
    await loadAutoApprovals();
    await loadSnapshots();
    const vault = await attempt("Could not list the vault", "vault_list", {},
                                (text) => { $("vault").replaceChildren(el("li", { text })); });
    if (vault) list("vault", vault.value, (v) => el("li", {}, el("span", { text: v.label || v.name })));
  };
  const loadAutoApprovals = async () => {
    const approvals = await attempt("Could not read the standing approvals", "material_auto_approval_list", undefined,
                                    (text) => { $("auto-approvals").replaceChildren(el("li", { text })); });
    if (!approvals) return;
    list("auto-approvals", approvals.value, (a) => el("li", {},
      el("span", { text: a.actionLabel || a.toolName }),
      el("button", { type: "button", text: "Turn off", "aria-label": "Turn off " + (a.actionLabel || a.toolName),
                     on: { click: async () => {
                       await attempt("Could not change the approval", "material_auto_approval_set",
                                     { args: { toolName: a.toolName, enabled: false } }, result("control-result"));
                       await loadAutoApprovals();
                     } } })));
  };

  // Each snapshot with its missing sections as choices; its text is only ever shown as text.
  const snapshotItem = (snapshot, index) => {
    const choices = el("fieldset", {}, el("legend", { text: "Sections missing from the current file" }));
    for (const key of snapshot.missingFromCurrent) {
      const id = `snapshot-${index}-${key.replace(/[^A-Za-z0-9_-]/g, "_")}`;
      choices.append(el("label", { class: "check", for: id },
                        el("input", { type: "checkbox", id, value: key, checked: "" }), key));
    }
    const restore = el("button", { type: "button", text: "Restore chosen sections", on: { click: async () => {
      const fields = Array.from(choices.querySelectorAll("input:checked"), (box) => box.value);
      if (!fields.length) return result("snapshot-result")("Choose at least one section.", true);
      const restored = await attempt("Could not restore", "agent_runtime_restore_from_snapshot",
                                     { args: { snapshot_path: snapshot.path, fields } }, result("snapshot-result"));
      if (!restored) return;
      await loadSnapshots();
      result("snapshot-result")(`Restored ${restored.value.restored} section${restored.value.restored === 1 ? "" : "s"}; ` +
                                `the previous file is kept as ${restored.value.safetyBackupPath}.`);
    } } });
    const dismiss = el("button", { type: "button", text: "Dismiss", on: { click: async () => {
      if (!(await attempt("Could not dismiss", "agent_runtime_dismiss_snapshot", { snapshotPath: snapshot.path },
                          result("snapshot-result")))) return;
      await loadSnapshots();
      result("snapshot-result")("Dismissed.");
    } } });
    return el("li", { "data-snapshot": snapshot.path },
              el("span", { text: `${snapshot.kind === "clobbered" ? "Overwritten copy" : "Before a repair"} · ${snapshot.savedAt}` }),
              choices,
              el("details", {}, el("summary", { text: "Show its text" }), el("pre", { text: snapshot.previewBody })),
              el("div", { class: "row" }, restore, dismiss));
  };
  const loadSnapshots = async () => {
    const snapshots = await attempt("Could not list the configuration copies", "agent_runtime_list_recoverable_snapshots",
                                    undefined, (text) => { $("snapshots").replaceChildren(el("li", { text })); });
    if (!snapshots) return;
    $("snapshots").replaceChildren(...snapshots.value.map(snapshotItem));
    if (!snapshots.value.length) $("snapshots").append(el("li", { text: "Nothing to recover." }));
  };
  $("threshold-form").addEventListener("submit", async (event) => {
    event.preventDefault();
    // An empty field is no amount: Number("") would send 0.
    const entered = $("threshold").value.trim();
    const cents = Number(entered);
    if (entered === "" || !Number.isInteger(cents) || cents < 0)
      return result("billing-result")("Enter a whole number of cents.", true);
    const saved = await attempt("Could not save the threshold", "billing_set_recharge_threshold",
                                { args: { rechargeThresholdCents: cents } }, result("billing-result"));
    if (saved) result("billing-result")("Saved.");
  });
  $("checkout-form").addEventListener("submit", async (event) => {
    event.preventDefault();
    const session = await attempt("Could not open the checkout", "billing_create_checkout_session",
                                  { args: { tier: $("tier").value } }, result("billing-result"));
    if (session) result("billing-result")("The checkout opened in your browser.");
  });
  $("beta-form").addEventListener("submit", async (event) => {
    event.preventDefault();
    const redeemed = await attempt("Could not redeem the code", "billing_redeem_beta_code",
                                   { args: { code: $("beta-code").value } }, result("billing-result"));
    if (redeemed) { $("beta-code").value = ""; result("billing-result")("The code was redeemed."); }
  });
  $("account-open").addEventListener("click", async () => {
    const opened = await attempt("Could not open the account page", "account_web_open", undefined,
                                 result("account-result"));
    if (opened) result("account-result")("The account page opened in your browser.");
  });
  $("key-form").addEventListener("submit", async (event) => {
    event.preventDefault();
    const saved = await attempt("Could not save the key", "byo_key_save",
                                { args: { provider: $("key-provider").value, key: $("key-value").value } },
                                result("key-result"));
    $("key-value").value = "";
    if (saved) { result("key-result")("Saved."); await loadSettings(); }
  });
  $("full-control").addEventListener("change", async () => {
    const wanted = $("full-control").checked;
    const saved = await attempt("Could not change full control", "full_control_set", { granted: wanted },
                                result("control-result"));
    if (!saved) $("full-control").checked = !wanted;
    else result("control-result")(wanted ? "Full control granted." : "Full control withdrawn.");
  });

  $("update-check").addEventListener("click", async () => {
    $("update-check").disabled = true;
    result("update-result")("Checking…");
    const checked = await attempt("Could not check for updates", "updater_check", undefined, result("update-result"));
    $("update-check").disabled = false;
    if (!checked) return;
    const u = checked.value;
    result("update-result")("");
    $("update-state").textContent = u.updateAvailable
      ? `Version ${u.availableVersion} is available (you have ${u.currentVersion}).`
      : `You have the latest version (${u.currentVersion}).`;
    $("update-notes").textContent = u.notes || "";
    $("update-notes").hidden = !u.updateAvailable || !u.notes;
    $("update-install").hidden = !u.updateAvailable;
  });
  $("update-install").addEventListener("click", async () => {
    $("update-install").disabled = true;
    result("update-result")("Installing…");
    const installed = await attempt("Could not install the update", "updater_install", undefined, result("update-result"));
    $("update-install").disabled = false;
    if (installed) result("update-result")(`Version ${installed.value.installedVersion} is installed; restarting.`);
  });

  const showView = (name) => {
    $("chats-view").hidden = name !== "chats";
    $("settings-view").hidden = name !== "settings";
    $("open-chats").setAttribute("aria-pressed", String(name === "chats"));
    $("open-settings").setAttribute("aria-pressed", String(name === "settings"));
    if (name === "settings") loadSettings();
  };
  $("open-chats").addEventListener("click", () => showView("chats"));
  $("open-settings").addEventListener("click", () => showView("settings"));

  // ---- feedback: one submission at a time ----
  const closeFeedback = () => { $("feedback").hidden = true; $("open-feedback").focus(); };
  // The dialog is modal: Tab and Shift+Tab go round its own controls and never reach the page
  // behind it.
  const trapFocus = (event) => {
    if (event.key !== "Tab" || $("feedback").hidden) return;
    const controls = Array.from($("feedback").querySelectorAll("button, input, select, textarea"))
                          .filter((node) => !node.disabled && node.offsetParent !== null);
    if (!controls.length) return;
    const first = controls[0], last = controls[controls.length - 1];
    const inside = $("feedback").contains(document.activeElement);
    if (event.shiftKey && (!inside || document.activeElement === first)) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && (!inside || document.activeElement === last)) {
      event.preventDefault();
      first.focus();
    }
  };
  document.addEventListener("keydown", trapFocus);
  $("open-feedback").addEventListener("click", () => {
    $("feedback").hidden = false;
    show("feedback-result", "");
    $("feedback-kind").focus();
  });
  $("feedback-close").addEventListener("click", closeFeedback);
  $("feedback-form").addEventListener("submit", async (event) => {
    event.preventDefault();
    if ($("feedback-send").disabled) return;
    $("feedback-send").disabled = true;
    show("feedback-result", "Sending…");
    const args = { kind: $("feedback-kind").value, title: $("feedback-subject").value, body: $("feedback-body").value };
    if ($("feedback-contact").value.trim()) args.contact = $("feedback-contact").value.trim();
    const sent = await attempt("Could not send the feedback", "submit_feedback", { args }, result("feedback-result"));
    $("feedback-send").disabled = false;
    if (sent) {
      show("feedback-result", "Thank you, your feedback was sent.");
      $("feedback-subject").value = "";
      $("feedback-body").value = "";
    }
  });
  document.addEventListener("keydown", (event) => {
    if (event.key !== "Escape") return;
    if (pendingConfirm) pendingConfirm(false);
    else if (!$("feedback").hidden) closeFeedback();
  });

  // ---- events from the core ----
  orrivel.listen("orrivel:hotkey-summon", () => $("message").focus());
  // A background job posted into a chat: show it if it is the open one, and the list's new order.
  orrivel.listen("orrivel:task-handoff", async (event) => {
    const chatId = event.payload && event.payload.chatId;
    if (chatId && state.current && state.current.id === chatId && !state.turn) {
      const loaded = await attempt("Could not reload the chat", "chats_load", { chatId });
      if (loaded && !state.turn) { state.current = loaded.value; renderChat(); }
    }
    await refreshLists();
  });
  orrivel.listen("orrivel:deep-link-send", (event) => {
    // A link or another program is not the person: its text waits in the composer for them.
    const text = event.payload && typeof event.payload.text === "string" ? event.payload.text : "";
    if (!text) return;
    showView("chats");
    $("message").value = text;
    $("message").focus();
    say("A link sent this text; read it before you send it.");
  });
  orrivel.listen("orrivel:deep-link-unknown", () => say("The link that opened the assistant is not one it knows."));
  orrivel.listen("orrivel:update.auto_install_failed", (event) => {
    const p = event.payload || {};
    say(`The automatic update to ${p.targetVersion} failed: ${p.message}`, true);
  });
  orrivel.listen("orrivel:update.bundle_swap_failed", (event) => {
    const p = event.payload || {};
    say(`The update to ${p.attemptedToVersion} did not take effect; still running ${p.currentVersion}.`, true);
  });
  orrivel.listen("orrivel:startup-recovery-diagnostic", (event) =>
    say("Start-up recovery: " + (event.payload && event.payload.message ? event.payload.message : JSON.stringify(event.payload)),
        true));
  $("setup").addEventListener("click", () => { orrivel.emit("orrivel:reopen-wizard", null); });
  // Without a tray icon this is the only way to end the application.
  orrivel.listen("orrivel:tray-unavailable", () => { $("quit").hidden = false; });
  $("quit").addEventListener("click", () => { orrivel.emit("orrivel:quit", null); });

  // ---- boot ----
  // The name may be changed from the wizard while this window is away: read it whenever the
  // window comes back.
  const loadAgentName = async () => {
    const profile = await attempt("Could not read the profile", "profile_load");
    if (profile) $("agent").textContent = profile.value.agent.name;
  };
  window.addEventListener("focus", loadAgentName);
  document.addEventListener("visibilitychange", () => { if (document.visibilityState === "visible") loadAgentName(); });
  loadAgentName();
  invoke("wizard_load_credentials").then(
    (credentials) => { account = { text: credentials ? "Signed in." : "Not signed in.", isError: false }; },
    (error) => { account = { text: failureText("Not signed in", error), isError: true }; });
  refreshHalt();
  pollApprovals();
  checkIntegrity();
  refreshLists().then(() => renderChat());
})();

// The first-run wizard: account, plan, profile, permissions, then the hand-over to the overlay.
// Every step can be left with Continue: on a computer where signing in is not available, the
// account step says so and lets the person go on. Continue on the profile step saves what was
// changed there first, and stays when that fails.
(() => {
  "use strict";
  const { $, show, attempt } = orrivelPage;
  const into = (id) => (text, isError) => show(id, text, isError);

  const steps = ["account", "plan", "profile", "permissions", "done"];
  let current = 0;
  const entered = {};
  const go = (index) => {
    current = Math.max(0, Math.min(steps.length - 1, index));
    const name = steps[current];
    for (const section of document.querySelectorAll("section[data-step]")) section.hidden = section.dataset.step !== name;
    for (const item of document.querySelectorAll("#steps li"))
      if (item.dataset.step === name) item.setAttribute("aria-current", "step"); else item.removeAttribute("aria-current");
    $("back").disabled = current === 0;
    $("next").hidden = current === steps.length - 1;
    const heading = document.querySelector(`section[data-step="${name}"] h1`);
    if (heading) heading.focus();
    if (!entered[name] && onEnter[name]) { entered[name] = true; onEnter[name](); }
    if (onEachEnter[name]) onEachEnter[name]();
  };
  // Leaving a step may first need its own work done; `onLeave` answers whether to go on.
  let moving = false;
  const move = async (by) => {
    if (moving) return;
    moving = true;
    try {
      const leave = by > 0 && onLeave[steps[current]];
      if (!leave || (await leave())) go(current + by);
    } finally {
      moving = false;
    }
  };
  $("back").addEventListener("click", () => move(-1));
  $("next").addEventListener("click", () => move(1));

  // What happened during this visit, for the last step to tell.
  const facts = { signedIn: null, profile: null, fullControl: null };

  // ---- account ----
  const checkAccount = async () => {
    const status = await attempt("Could not check for an account", "wizard_status", undefined, into("account-state"));
    if (!status) {
      facts.signedIn = false;
      $("account-help").hidden = false;
      return;
    }
    facts.signedIn = status.value.credentials_present === true;
    show("account-state", facts.signedIn ? "You are signed in." : "You are not signed in yet.");
    $("account-help").hidden = facts.signedIn;
  };

  // ---- plan ----
  const loadPlan = async () => {
    const billing = await attempt("Billing is unavailable", "billing_status", undefined, into("plan-state"));
    if (billing) show("plan-state", billing.value.tier ? "Your plan: " + billing.value.tier : "No plan chosen yet.");
  };
  $("plan-form").addEventListener("submit", async (event) => {
    event.preventDefault();
    const session = await attempt("Could not open the checkout", "billing_create_checkout_session",
                                  { args: { tier: $("tier").value } }, into("plan-result"));
    if (session) show("plan-result", "The checkout opened in your browser.");
  });
  $("beta-form").addEventListener("submit", async (event) => {
    event.preventDefault();
    const redeemed = await attempt("Could not redeem the code", "billing_redeem_beta_code",
                                   { args: { code: $("beta-code").value } }, into("plan-result"));
    if (redeemed) show("plan-result", "The code was redeemed.");
  });

  // ---- profile ----
  const profileFields = ["userName", "pronouns", "agentName", "style"];
  // The values as last read or saved, to tell what the person changed.
  let stored = null;
  const valueOf = (name) => $(name).value.trim();
  const fill = (profile) => {
    stored = { userName: profile.user.name, pronouns: profile.user.pronouns,
               agentName: profile.agent.name, style: profile.agent.style };
    for (const name of profileFields) $(name).value = stored[name];
    facts.profile = profile.savedAt ? profile : facts.profile;
    facts.fullControl = profile.fullControlGranted === true;
    $("full-control").checked = facts.fullControl;
  };
  const loadProfile = async () => {
    const profile = await attempt("Could not read the profile", "profile_load", undefined, into("status"));
    if (profile) fill(profile.value);
  };
  const changed = () => profileFields.filter((name) => !stored || valueOf(name) !== stored[name]);
  // Saves the changed fields; true when there was nothing to save or the save succeeded.
  const saveProfile = async ({ always }) => {
    const edits = changed();
    if (!always && edits.length === 0) return true;
    const userName = valueOf("userName");
    if (!userName) {
      show("status", "Enter your name to save the profile.", true);
      $("userName").focus();
      return false;
    }
    const profile = { userName };
    for (const name of ["pronouns", "style"]) if (edits.includes(name)) profile[name] = valueOf(name);
    // An assistant keeps a name: an emptied field leaves the old one.
    if (edits.includes("agentName") && valueOf("agentName")) profile.agentName = valueOf("agentName");
    const saved = await attempt("Could not save the profile", "profile_save", { profile }, into("status"));
    if (!saved) return false;
    fill(saved.value);
    facts.profile = saved.value;
    show("status", "Saved. " + saved.value.agent.name + " will call you " + saved.value.user.name + ".");
    return true;
  };
  $("profile").addEventListener("submit", (event) => {
    event.preventDefault();
    saveProfile({ always: true });
  });

  // ---- permissions ----
  const checkPermissions = async () => {
    const report = await attempt("Could not check the permissions", "wizard_check_permissions", undefined,
                                 into("permission-state"));
    if (!report) return;
    const r = report.value;
    show("permission-state", `Accessibility: ${r.accessibility ? "granted" : "not granted"} · Screen recording: ` +
         `${r.screen_recording ? "granted" : "not granted"} · Microphone: ${String(r.microphone).replace("_", " ")}`);
  };
  $("check-permissions").addEventListener("click", checkPermissions);
  $("request-microphone").addEventListener("click", async () => {
    const state = await attempt("Could not ask for the microphone", "wizard_request_microphone", undefined,
                                into("permission-result"));
    if (state) show("permission-result", "Microphone: " + String(state.value).replace("_", " "));
  });
  $("open-pane").addEventListener("click", async () => {
    const opened = await attempt("Could not open the system settings", "wizard_open_system_settings",
                                 { pane: $("pane").value }, into("permission-result"));
    if (opened) show("permission-result", "The system settings are open.");
  });
  $("full-control").addEventListener("change", async () => {
    const wanted = $("full-control").checked;
    const saved = await attempt("Could not change full control", "full_control_set", { granted: wanted },
                                into("permission-result"));
    if (!saved) { $("full-control").checked = !wanted; return; }
    facts.fullControl = wanted;
    show("permission-result", wanted ? "Full control granted." : "Full control withdrawn.");
  });

  // ---- ready: says what this set-up did and did not do ----
  const summarise = () => {
    const said = [];
    said.push(facts.profile
      ? `Your profile is saved: ${facts.profile.agent.name} will call you ${facts.profile.user.name}.`
      : "Your profile is not saved yet.");
    if (facts.signedIn === true) said.push("You are signed in.");
    else if (facts.signedIn === false) said.push("You are not signed in, so hosted models and billing are not available.");
    if (facts.fullControl !== null)
      said.push(facts.fullControl ? "The assistant has full control of this computer."
                                  : "The assistant does not have full control of this computer.");
    show("done-summary", said.join(" "));
  };

  // ---- hand-over ----
  $("summon").addEventListener("click", async () => {
    await attempt("Could not open the assistant", "wizard_summon_overlay", undefined, into("done-result"));
  });

  const onEnter = { account: checkAccount, plan: loadPlan, permissions: checkPermissions };
  const onEachEnter = { done: summarise };
  const onLeave = { profile: () => saveProfile({ always: false }) };

  orrivel.listen("orrivel:wizard-route", (event) => {
    const route = event.payload && event.payload.route;
    const index = steps.indexOf(route);
    if (index >= 0) go(index);
  });

  loadProfile();
  go(0);
})();

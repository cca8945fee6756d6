// The first-run wizard: account, plan, profile, permissions, then the hand-over to the overlay.
// Every step can be left with Continue: on a computer where signing in is not available, the
// account step says so and lets the person go on.
(() => {
  "use strict";
  const $ = (id) => document.getElementById(id);
  const failure = (error) => {
    if (error && typeof error === "object" && typeof error.message === "string") return error.message;
    return typeof error === "string" ? error : JSON.stringify(error);
  };
  const show = (id, text, isError) => {
    const node = $(id);
    node.textContent = text;
    node.classList.toggle("error", !!isError);
  };
  const attempt = async (id, what, name, args) => {
    try {
      return { value: await orrivel.invoke(name, args) };
    } catch (error) {
      show(id, what + ": " + failure(error), true);
      return undefined;
    }
  };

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
  };
  $("back").addEventListener("click", () => go(current - 1));
  $("next").addEventListener("click", () => go(current + 1));

  // ---- account ----
  const checkAccount = async () => {
    try {
      const status = await orrivel.invoke("wizard_status");
      show("account-state", status.credentials_present ? "You are signed in." : "You are not signed in yet.");
      $("account-help").hidden = status.credentials_present;
    } catch (error) {
      show("account-state", failure(error), true);
      $("account-help").hidden = false;
    }
  };

  // ---- plan ----
  const loadPlan = async () => {
    const billing = await attempt("plan-state", "Billing is unavailable", "billing_status");
    if (billing) show("plan-state", billing.value.tier ? "Your plan: " + billing.value.tier : "No plan chosen yet.");
  };
  $("plan-form").addEventListener("submit", async (event) => {
    event.preventDefault();
    const session = await attempt("plan-result", "Could not open the checkout", "billing_create_checkout_session",
                                  { args: { tier: $("tier").value } });
    if (session) show("plan-result", "The checkout opened in your browser.");
  });
  $("beta-form").addEventListener("submit", async (event) => {
    event.preventDefault();
    const redeemed = await attempt("plan-result", "Could not redeem the code", "billing_redeem_beta_code",
                                   { args: { code: $("beta-code").value } });
    if (redeemed) show("plan-result", "The code was redeemed.");
  });

  // ---- profile ----
  const field = (name) => $(name);
  const loadProfile = () => orrivel.invoke("profile_load").then((profile) => {
    field("userName").value = profile.user.name;
    field("pronouns").value = profile.user.pronouns;
    field("agentName").value = profile.agent.name;
    field("style").value = profile.agent.style;
    $("full-control").checked = profile.fullControlGranted === true;
  }, (error) => show("status", "Could not read the profile: " + failure(error), true));
  $("profile").addEventListener("submit", (event) => {
    event.preventDefault();
    const profile = { userName: field("userName").value.trim() };
    for (const name of ["pronouns", "agentName", "style"]) {
      const value = field(name).value.trim();
      if (value) profile[name] = value;
    }
    orrivel.invoke("profile_save", { profile }).then(
      (saved) => show("status", "Saved. " + saved.agent.name + " will call you " + saved.user.name + "."),
      (error) => show("status", "Could not save: " + failure(error), true));
  });

  // ---- permissions ----
  const checkPermissions = async () => {
    const report = await attempt("permission-state", "Could not check the permissions", "wizard_check_permissions");
    if (!report) return;
    const r = report.value;
    show("permission-state", `Accessibility: ${r.accessibility ? "granted" : "not granted"} · Screen recording: ` +
         `${r.screen_recording ? "granted" : "not granted"} · Microphone: ${String(r.microphone).replace("_", " ")}`);
  };
  $("check-permissions").addEventListener("click", checkPermissions);
  $("request-microphone").addEventListener("click", async () => {
    const state = await attempt("permission-result", "Could not ask for the microphone", "wizard_request_microphone");
    if (state) show("permission-result", "Microphone: " + String(state.value).replace("_", " "));
  });
  $("open-pane").addEventListener("click", async () => {
    const opened = await attempt("permission-result", "Could not open the system settings", "wizard_open_system_settings",
                                 { pane: $("pane").value });
    if (opened) show("permission-result", "The system settings are open.");
  });
  $("full-control").addEventListener("change", async () => {
    const wanted = $("full-control").checked;
    const saved = await attempt("permission-result", "Could not change full control", "full_control_set", { granted: wanted });
    if (!saved) $("full-control").checked = !wanted;
    else show("permission-result", wanted ? "Full control granted." : "Full control withdrawn.");
  });

  // ---- hand-over ----
  $("summon").addEventListener("click", async () => {
    await attempt("done-result", "Could not open the assistant", "wizard_summon_overlay");
  });

  const onEnter = { account: checkAccount, plan: loadPlan, permissions: checkPermissions };

  orrivel.listen("orrivel:wizard-route", (event) => {
    const route = event.payload && event.payload.route;
    const index = steps.indexOf(route);
    if (index >= 0) go(index);
  });

  loadProfile();
  go(0);
})();

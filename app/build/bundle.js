// Placeholder for the hosted login page's browser application: it shows where
// the page was opened from until the real application is installed here.
(function () {
  var state = window.__keyvane_state__ || {};
  var root = document.getElementById("root");
  if (!root) return;
  var p = document.createElement("p");
  p.textContent = "Keyvane login for " + (state.redirectURL || "this application");
  root.appendChild(p);
})();

/* English plain-speech rewrites of the page's lines, with the three pattern rules. */
(function (root) {
  'use strict';

  var PACK = {
    lines: {
      "Hub: checking": "Checking your Tarve",
      "Hub: connected": "Tarve connected",
      "Hub: not paired": "Not paired with a Tarve yet",
      "Hub: bridge unavailable": "Can't reach the app",
      "Synthetic preview. Nothing here is sent to your Tarve.": "Preview with made-up data. Nothing is sent to your Tarve.",
      "Trace": "Turn history",
      "Routing": "Where turns go",
      "Records archive": "Saved conversations",
      "Idle": "Not working on anything",
      "Note for Tovu (optional)": "Note for the Tarve (optional)",
      "Norvi will keep this as a standing instruction.": "Norvi will remember this as a standing rule.",
      "Nothing waits for your decision.": "Nothing is waiting for your decision.",
      "Hub: offline": "Your Tarve is offline",
      "Hub: pairing": "Pairing with your Tarve",
      "macOS Office service is unavailable.": "The system's office service is unavailable.",
      "macOS Office setting is invalid.": "A system office setting is invalid.",
      "macOS Office setting contains invalid string data.": "A system office setting holds invalid text.",
      "macOS refused an Office default.": "The system refused an office default.",
      "macOS did not confirm the Office default.": "The system did not confirm the office default.",
      "The trusted system Safari application is unavailable.": "No trusted web browser is available.",
      "Office application signature is unavailable.": "The office application's package records are unavailable.",
      "Office default resolves to a different application copy; review Finder Get Info.": "An office default opens another copy of the application; review your default applications.",
      "An Office default cannot be backed up safely; use Finder Get Info to choose its application.": "An office default cannot be saved safely first; choose its application in your system's default applications."
    },
    patterns: [
      [/^The answer took (\d+) seconds?\.$/, "That answer took $1 seconds."],
      [/^Searching for a better answer \((\d+) of (\d+)\)$/, "Looking for a better answer ($1 of $2)"],
      [/^Playing in (.+)$/, "Now playing in $1"]
    ]
  };

  if (typeof module === 'object' && module.exports) { module.exports = PACK; return; }
  if (root.NorviI18n) root.NorviI18n.register('en', PACK);
})(typeof window !== 'undefined' ? window : this);

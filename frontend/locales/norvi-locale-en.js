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
      "Norvi will keep this as a standing instruction.": "Norvi will remember this as a standing rule.",
      "Nothing waits for your decision.": "Nothing is waiting for your decision.",
      "Hub: offline": "Your Tarve is offline",
      "Hub: pairing": "Pairing with your Tarve",
      "Hub: degraded": "Your Tarve's connection is unsteady",
      "Hub: revoked": "Your Tarve revoked this computer",
      "Hub: repair required": "Your Tarve connection needs repair",
      "Hub: identity check failed": "Your Tarve's identity check failed",
      "The hub did not answer.": "Your Tarve did not answer.",
      "Hub: unavailable": "Your Tarve is unavailable",
      "macOS Office service is unavailable.": "The system's office service is unavailable.",
      "macOS Office setting is invalid.": "A system office setting is invalid.",
      "macOS Office setting contains invalid string data.": "A system office setting holds invalid text.",
      "macOS refused an Office default.": "The system refused an office default.",
      "macOS did not confirm the Office default.": "The system did not confirm the office default.",
      "The trusted system Safari application is unavailable.": "No trusted web browser is available.",
      "Office application signature is unavailable.": "The office application's package records are unavailable.",
      "Office default resolves to a different application copy; review Finder Get Info.": "An office default opens another copy of the application; review your default applications.",
      "An Office default cannot be backed up safely; use Finder Get Info to choose its application.": "An office default cannot be saved safely first; choose its application in your system's default applications.",
      "RECORDS is available only in the main Norvi window.": "Saved conversations open only in the main Norvi window.",
      "Invalid RECORDS index page limit.": "That page of saved conversations has an invalid size.",
      "Invalid bounded RECORDS read.": "That part of a saved conversation can't be read.",
      "RECORDS archive is unavailable. Configure an existing finalized local store.": "Saved conversations aren't available. Set up a finished local store first.",
      "Local records reader is unavailable.": "The reader of saved conversations can't start.",
      "RECORDS reader has no output stream.": "The reader of saved conversations gave no answer.",
      "RECORDS read timed out or failed.": "Reading saved conversations took too long or failed.",
      "RECORDS reader output timed out or failed.": "The answer of the reader of saved conversations took too long or failed.",
      "RECORDS index exceeds the bounded reader limit.": "This answer about saved conversations is too large to show.",
      "RECORDS archive integrity or availability check held.": "Saved conversations are held: their store failed a check or is not available.",
      "Invalid RECORDS reader result.": "The reader of saved conversations gave an answer that can't be read.",
      "Record read failed.": "Reading the saved conversation failed.",
      "RECORDS index read failed.": "Reading the list of saved conversations failed.",
      "Approval is held until Tarve can bind the continuation to Routing & Consent. Nothing was approved.": "Approval is on hold: your Tarve can't yet link an approval to your routing choices. Nothing was approved. You can still refuse."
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

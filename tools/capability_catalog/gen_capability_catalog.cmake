# Writes the page's capability catalogue script from the catalogue document:
#   cmake -DJSON=<norvi-capability-catalog.json> -DTEMPLATE=<norvi-capability-catalog.js.in> -DOUT=<script>
#         -P gen_capability_catalog.cmake
# The document goes in as the script's JSON literal, indented to its place; nothing else of it changes.
file(READ "${JSON}" catalog)
string(REGEX REPLACE "\n+$" "" catalog "${catalog}")
string(REPLACE "\n" "\n  " CATALOG "${catalog}")
configure_file("${TEMPLATE}" "${OUT}" @ONLY)

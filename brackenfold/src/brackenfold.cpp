// Keeps the library non-empty while its modules are added.
namespace norvi_brackenfold {}

/* The decision page is retired: decisions now appear in the main window’s right pane. */

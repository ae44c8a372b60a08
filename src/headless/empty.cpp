// Keeps the headless library non-empty while its pieces are added.

// Keeps the support library non-empty while tests/common has no sources.

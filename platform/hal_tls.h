// Internal hooks of the TLS part of the platform layer.
#pragma once

// Test only: replaces the list of places the system trust store is looked
// for (a null-terminated array that must outlive its use); null restores the
// built-in list.
void hal_tls_test_set_trust_stores(const char* const* paths);

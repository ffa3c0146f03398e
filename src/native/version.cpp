// Anchors the native library so that it links even before a core is added.
namespace tavik::native {
int library_version() { return 1; }
}  // namespace tavik::native

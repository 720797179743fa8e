# Sourced by scripts/wheel and scripts/same-game: compiled objects are cached
# across runs and checkouts (paths taken relative to the checkout; the
# compiler known by its wrapper's text, which names zig's version and the
# target, the same in every checkout: scripts/zig-toolchain).
export CCACHE_DIR=${GAPBIRD_CACHE:-/var/cache/gapbird}/ccache CCACHE_BASEDIR=$PWD CCACHE_COMPILERCHECK=content \
  CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=2G

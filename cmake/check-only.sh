# Compiler launcher of the targets a build only checks (their compile line
# carries -fsyntax-only): runs the compile, then leaves the object file the
# build expects, empty, so that the next build finds the target up to date.
out=
prev=
for arg; do
  [ "$prev" = -o ] && out=$arg
  prev=$arg
done
"$@" && : >"$out"

#!/bin/sh
# Fails when driver code includes anything but the platform's declarations,
# its own headers and the freestanding C++ headers it may use.
dir=${1:-driver}
allowed='<cstdint>|<cstddef>|<cstring>|<type_traits>|<limits>|<new>|<cstdarg>'
bad=$(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*<' "$dir" | grep -vE "#[[:space:]]*include[[:space:]]*($allowed)" || true)
sim=$(grep -rnE '#[[:space:]]*include[[:space:]]*"(sim|device|air|host|engine)/' "$dir" || true)
if [ -n "$bad$sim" ]; then
  echo "driver includes outside the kernel subset:"
  [ -n "$bad" ] && echo "$bad"
  [ -n "$sim" ] && echo "$sim"
  exit 1
fi
echo "driver includes: ok"

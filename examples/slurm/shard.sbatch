#!/bin/sh
# One shard of a batch per task of a Slurm job array:
#   split -t '\0' -n l/16 -d all.list shard.      # shard.00 .. shard.15
#   sbatch --array=0-15 shard.sbatch
# Task N converts the NUL-separated names in shard.NN into out/. A task that
# is rerun (requeued, or the array resubmitted) redoes only what is missing.
# bmpfx-cli works on as many files at once as the task has processors.
#SBATCH --job-name=bmpfx-shard
#SBATCH --cpus-per-task=2
#SBATCH --output=shard-%A_%a.log
set -eu
shard=$(printf 'shard.%02d' "$SLURM_ARRAY_TASK_ID")
# shellcheck disable=SC2086  # the operations are words on purpose
exec bmpfx-cli -q -0 --files-from "$shard" ${BMPFX_OPERATIONS:---threshold 128} \
  --out-dir "${BMPFX_OUT_DIR:-out}" --skip-existing

#!/usr/bin/env bash
# A campaign on a Slurm cluster: one job of an array per run, one run per line
# of the runs list.  Submit with as many tasks as the list has lines:
#
#   sbatch --array=1-$(wc -l < runs.txt)%50 scripts/campaign/slurm-array.sh runs.txt
#
# (%50: at most 50 at a time.)  Slurm confines each task to its
# --cpus-per-task CPUs, so the compression workers of a conversion stay on
# the CPUs the task was given.  The programs come from PATH (e.g. the install
# prefix's bin/); the settings of kvtconvert (EB_WINDOW, EB_TRACES, ...)
# are passed on from the submitting shell (EB_CONVERT: kvtconvert when it is
# not on PATH).  Each job adds its line to the campaign summary
# (campaign-summary.tsv in the submit directory); a run that lost data ends
# with status 4, which Slurm shows as FAILED 4:0 (EB_ACCEPT_LOSSES=1: 0).
#SBATCH --job-name=kvt-convert
#SBATCH --cpus-per-task=4
#SBATCH --mem=4G
#SBATCH --time=02:00:00
#SBATCH --output=logs/%x-%A_%a.out
set -euo pipefail
runs="${1:?usage: sbatch --array=1-N slurm-array.sh RUNS.txt}"
line="$(sed -n "${SLURM_ARRAY_TASK_ID}p" -- "$runs")"
line="${line%$'\r'}"  # a runs list with Windows line ends
[[ -n "$line" ]] || { echo "no run on line $SLURM_ARRAY_TASK_ID of $runs" >&2; exit 2; }
exec "${EB_CONVERT:-kvtconvert}" -- "$line"

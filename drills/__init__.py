"""The reliability drills, run as `python3 -m drills` (drills/run.sh builds
what they need and runs them): world.py holds what every drill shares, each
other module is one drill, named as --only names it."""

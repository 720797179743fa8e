from gapbird.train.cli import main

main()

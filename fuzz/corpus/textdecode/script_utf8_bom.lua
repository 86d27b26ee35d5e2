-- Grüße
print('Ωμέγα')
